#pragma once

// The dashboard area that the wizard hands the window over to. The dashboard runs its own reveal
// from the page's reveal controller (its panels fade and slide in over 900 ms).

#include <QWidget>

class DashboardView;
class PrototypePageState;

class DashboardReveal : public QWidget {
public:
    explicit DashboardReveal(PrototypePageState& state, QWidget* parent = nullptr);

    double revealValue() const;
    DashboardView* dashboard() const { return _dashboard; }

private:
    PrototypePageState& _state;
    DashboardView* _dashboard = nullptr;
};
