/*
 * Draws three round lights and turns a left click on them into close, minimise or zoom of the
 * top-level window. Painting and clicking share the same spacing, and both treat a window whose
 * minimum and maximum sizes are equal as not zoomable. Hover events only switch the symbols on and
 * off.
 */
#include "ui/window_buttons.h"

#include <QMouseEvent>
#include <QPainter>

WindowButtons::WindowButtons(QWidget* window) : QWidget(window) {
    setObjectName("windowButtons");
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

int WindowButtons::_buttonAt(QPointF position) const {
    for (int i = 0; i < 3; ++i) {
        const QRectF box(i * (diameter + spacing), 0, diameter, diameter);
        // Each light accepts 2 pixels of slack. The second spans x 20 to 32 and reacts from 18 to
        // 34, while the first ends at 14, so the targets never overlap and the gap between them
        // gives -1.
        if (box.adjusted(-2, -2, 2, 2).contains(position)) return i;
    }
    return -1;
}

void WindowButtons::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool zoomable = window()->minimumSize() != window()->maximumSize();
    const QColor colours[3] = {QColor(0xFF, 0x5F, 0x57), QColor(0xFE, 0xBC, 0x2E),
                               zoomable ? QColor(0x28, 0xC8, 0x40) : QColor(0xD0, 0xD0, 0xD0)};
    for (int i = 0; i < 3; ++i) {
        // The half-pixel inset leaves room for the outline inside the 12-pixel cell.
        const QRectF box(i * (diameter + spacing) + 0.5, 0.5, diameter - 1, diameter - 1);
        p.setPen(QPen(colours[i].darker(115), 0.8));
        p.setBrush(colours[i]);
        p.drawEllipse(box);
        if (!_hovered || (i == 2 && !zoomable)) continue;
        p.setPen(QPen(QColor(0, 0, 0, 150), 1.2, Qt::SolidLine, Qt::RoundCap));
        const QPointF c = box.center();
        const double r = 2.6;
        if (i == 0) {
            p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
            p.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
        } else {
            // Minimise and zoom share the horizontal bar; zoom adds the vertical one to make a
            // plus.
            p.drawLine(c + QPointF(-r - 0.4, 0), c + QPointF(r + 0.4, 0));
            if (i == 2) p.drawLine(c + QPointF(0, -r - 0.4), c + QPointF(0, r + 0.4));
        }
    }
}

void WindowButtons::enterEvent(QEnterEvent* event) {
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

void WindowButtons::leaveEvent(QEvent* event) {
    _hovered = false;
    update();
    QWidget::leaveEvent(event);
}

// Accepting the press keeps it from passing on to the parent widget and makes the matching release
// arrive here.
void WindowButtons::mousePressEvent(QMouseEvent* event) { event->accept(); }

void WindowButtons::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() != Qt::LeftButton) return;
    QWidget* w = window();
    // The position at release decides, so dragging off the lights before letting go does nothing.
    switch (_buttonAt(event->position())) {
        case 0:
            w->close();
            break;
        case 1:
            w->showMinimized();
            break;
        case 2:
            if (w->minimumSize() == w->maximumSize()) break;
            // Toggles between maximised and normal size.
            w->isMaximized() ? w->showNormal() : w->showMaximized();
            break;
        default:
            break;
    }
}
