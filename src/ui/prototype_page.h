#pragma once

// The one page of the window: the setup wizard until the hand-over, then the dashboard for good. It
// redraws on the page state's change signal and holds no clients.

#include <QPointer>
#include <QWidget>
#include <optional>

class PrototypePageState;
class WizardView;
class DashboardReveal;

class PrototypePage : public QWidget {
public:
    explicit PrototypePage(PrototypePageState& state, QWidget* parent = nullptr);

    // Chooses the view and brings it up to date.
    void refresh();
    // The rendered height of the wizard card; none when the wizard is not laid out.
    std::optional<double> measureWizardCard() const;

    WizardView* wizard() const;
    DashboardReveal* dashboardArea() const;

private:
    PrototypePageState& _state;
    QPointer<WizardView> _wizard;
    QPointer<DashboardReveal> _dashboard;
};
