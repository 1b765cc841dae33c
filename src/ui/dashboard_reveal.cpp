#include "ui/dashboard_reveal.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/theme.h"

// The dashboard is built on its own branch; until it is part of the build, the hand-over shows the
// empty dashboard frame.
#if __has_include("ui/dashboard/dashboard_view.h")
#include "ui/dashboard/dashboard_view.h"
#define OSTRANE_HAS_DASHBOARD 1
#endif

DashboardReveal::DashboardReveal(PrototypePageState& state, QWidget* parent) : QWidget(parent), _state(state) {
    setObjectName("dashboardArea");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
#ifdef OSTRANE_HAS_DASHBOARD
    _dashboard = new DashboardView(state, this);
    layout->addWidget(_dashboard);
#endif
    refresh();
}

void DashboardReveal::refresh() {
    const double reveal = _state._dashRevealValue();
    if (reveal == _reveal) return;
    _reveal = reveal;
    if (!_dashboard) return;
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_dashboard->graphicsEffect());
    if (reveal >= 1.0) {
        if (effect) _dashboard->setGraphicsEffect(nullptr);
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(_dashboard);
        _dashboard->setGraphicsEffect(effect);
    }
    effect->setOpacity(reveal);
}

void DashboardReveal::paintEvent(QPaintEvent*) {
    // The window is transparent; the dashboard's page background is flat.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(LGTheme::standard().background);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}
