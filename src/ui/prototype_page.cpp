#include "ui/prototype_page.h"

#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard_reveal.h"
#include "ui/wizard/wizard_view.h"

PrototypePage::PrototypePage(PrototypePageState& state, QWidget* parent) : QWidget(parent), _state(state) {
    setObjectName("prototypePage");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The wizard follows the state itself; the page only chooses the view.
    _wizard = new WizardView(state, this);
    layout->addWidget(_wizard);
    connect(&state, &PrototypePageState::changed, this, [this] { refresh(); });
    refresh();
}

void PrototypePage::refresh() {
    if (_state._dashTransitionStarted && !_dashboard) {
        // The page never returns to the wizard. The wizard may be the caller's caller (a button's
        // action leads here), so it goes once the event loop is back.
        if (_wizard) {
            _wizard->hide();
            _wizard->deleteLater();
            _wizard = nullptr;
        }
        _dashboard = new DashboardReveal(_state, this);
        layout()->addWidget(_dashboard);
        _dashboard->show();
    }
}

std::optional<double> PrototypePage::measureWizardCard() const {
    if (!_wizard) return std::nullopt;
    return _wizard->measuredCardHeight();
}

WizardView* PrototypePage::wizard() const { return _wizard; }
DashboardReveal* PrototypePage::dashboardArea() const { return _dashboard; }
