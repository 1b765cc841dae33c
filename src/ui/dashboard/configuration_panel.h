#pragma once

#include <functional>

#include "ui/dashboard/section_panel.h"

class GlassButton;
class PrototypePageState;
class QGraphicsOpacityEffect;
class QLabel;

// "Configuration": the accepted IP list (tap to upload another) and, when the agents are out of date,
// "Re-deploy Agents". Faded while a validation runs.
class ConfigurationPanel : public SectionPanel {
public:
    struct Actions {
        std::function<void()> uploadIpList;
        std::function<void()> redeployAgents;
    };
    ConfigurationPanel(Actions actions, QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);

    QString ipListText() const;
    bool ipListTappable() const { return _ipListTappable; }
    GlassButton* redeployButton() const { return _redeploy; }
    double shownOpacity() const;
    // The "IP List" field as the operator taps it.
    QWidget* ipListField() const { return _field; }

private:
    Actions _actions;
    QWidget* _field;
    QLabel* _value;
    GlassButton* _redeploy;
    QGraphicsOpacityEffect* _fade = nullptr;
    bool _ipListTappable = false;
};
