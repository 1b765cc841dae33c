#include "ui/tap_button.h"

#include <QEnterEvent>
#include <QMouseEvent>

TapButton::TapButton(Action onTap, QWidget* parent) : QWidget(parent), _onTap(std::move(onTap)) {
    setAttribute(Qt::WA_Hover);
}

void TapButton::setOnTap(Action onTap) {
    _onTap = std::move(onTap);
    _updateCursor();
    _tapStateChanged();
}

void TapButton::_updateCursor() { setCursor(isActionEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor); }

void TapButton::enterEvent(QEnterEvent* event) {
    _hovered = true;
    _tapStateChanged();
    QWidget::enterEvent(event);
}

void TapButton::leaveEvent(QEvent* event) {
    _hovered = false;
    _pressed = false;
    _tapStateChanged();
    QWidget::leaveEvent(event);
}

void TapButton::mousePressEvent(QMouseEvent* event) {
    _pressed = event->button() == Qt::LeftButton && isActionEnabled();
    event->accept();
}

void TapButton::mouseReleaseEvent(QMouseEvent* event) {
    const bool tap =
        _pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    event->accept();
    // Checked again at release: the button may have lost its action or turned busy since the press.
    if (!tap || !isActionEnabled()) return;
    // The action may replace or delete this button; take a copy first.
    const Action action = _onTap;
    emit tapped();
    action();
}
