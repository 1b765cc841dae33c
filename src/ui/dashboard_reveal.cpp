#include "ui/dashboard_reveal.h"

#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_view.h"

DashboardReveal::DashboardReveal(PrototypePageState& state, QWidget* parent)
    : QWidget(parent), _state(state) {
    setObjectName("dashboardArea");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _dashboard = new DashboardView(state, this);
    layout->addWidget(_dashboard);
}

double DashboardReveal::revealValue() const { return _state._dashRevealValue(); }
