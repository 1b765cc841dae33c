#include "ui/dashboard/configuration_panel.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_text.h"
#include "ui/glass_button.h"

namespace {

// A compact labelled field that reacts to taps only while it has an action.
class CompactField : public QWidget {
public:
    explicit CompactField(QWidget* parent) : QWidget(parent) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 8);
        column->setSpacing(2);
        column->addWidget(dash::makeLabel(QStringLiteral("IP List"), sansStyle(11, 500, QColor(0x99, 0x99, 0x99))));
        value = dash::makeLabel(QStringLiteral("\u2014"), monoStyle(12, 500, QColor(0x1A, 0x1A, 0x1A)));
        column->addWidget(value);
    }
    QLabel* value;
    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (onTap && rect().contains(event->position().toPoint())) {
            auto action = onTap;
            action();
        }
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0xCC, 0xCC, 0xCC), 1));
        p.setBrush(QColor(0xF5, 0xF5, 0xF5));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

}  // namespace

ConfigurationPanel::ConfigurationPanel(Actions actions, QWidget* parent)
    : SectionPanel(QStringLiteral("Configuration"), parent), _actions(std::move(actions)) {
    setObjectName(QStringLiteral("configurationPanel"));
    auto* field = new CompactField(this);
    _field = field;
    _value = field->value;
    body()->addWidget(field);
    _redeploy = new GlassButton(QStringLiteral("Re-deploy Agents"));
    _redeploy->setExpand(true);
    _redeploy->setTint(QColor(0xFF, 0xB8, 0x00));
    body()->addWidget(_redeploy);
    _redeploy->hide();
}

QString ConfigurationPanel::ipListText() const { return _value->text(); }

double ConfigurationPanel::shownOpacity() const { return _fade ? _fade->opacity() : 1.0; }

void ConfigurationPanel::refresh(const PrototypePageState& state) {
    const auto& actions = state._actionStates;
    const bool validating = actions.at(FlowAction::runValidation) == ActionState::inProgress;

    QString text = QStringLiteral("\u2014");
    if (state._ipListFileName) {
        text = dash::qs(*state._ipListFileName);
        if (state._ipCount) text += QStringLiteral("  (%1)").arg(*state._ipCount);
    }
    dash::setText(_value, text);
    if (_ipListTappable != !validating) {
        _ipListTappable = !validating;
        auto* field = static_cast<CompactField*>(_field);
        field->onTap = validating ? std::function<void()>() : _actions.uploadIpList;
        field->setCursor(validating ? Qt::ArrowCursor : Qt::PointingHandCursor);
    }

    _redeploy->setVisible(state._agentsStale);
    if (state._agentsStale) {
        const bool deploying = actions.at(FlowAction::deployAgents) == ActionState::inProgress ||
                               actions.at(FlowAction::startAgents) == ActionState::inProgress;
        _redeploy->setLabel(deploying ? QStringLiteral("Deploying...") : QStringLiteral("Re-deploy Agents"));
        const bool enabled = !validating && !deploying;
        if (enabled != _redeploy->isActionEnabled())
            _redeploy->setOnTap(enabled ? GlassButton::Action(_actions.redeployAgents) : GlassButton::Action());
    }

    // The effect is only installed while faded: it renders the panel through an extra buffer.
    if (validating && !_fade) {
        _fade = new QGraphicsOpacityEffect(this);
        _fade->setOpacity(0.45);
        setGraphicsEffect(_fade);
    } else if (!validating && _fade) {
        setGraphicsEffect(nullptr);
        _fade = nullptr;
    }
}
