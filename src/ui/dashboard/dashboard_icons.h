#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>
#include <QWidget>

class QPainter;

// The dashboard's small line icons, drawn with the painter so they take any colour and size.
enum class DashIcon {
    check,         // a plain tick
    checkFilled,   // a tick in a filled circle
    cancel,        // a cross in a filled circle
    circle,        // an empty circle
    server,
    hub,
    sync,
    play,
    pause,
    stop,
    error,  // an exclamation mark in a filled circle
    clock,
    timer,
    support,
    lightbulb,
    warning,
    download,
    document,
};

void drawDashIcon(QPainter& p, const QRectF& box, DashIcon icon, const QColor& color);
// The icon drawn in black, for components that tint their icons themselves.
QIcon dashIcon(DashIcon icon);

// One icon at a fixed size.
class IconWidget : public QWidget {
public:
    IconWidget(DashIcon icon, QColor color, int size, QWidget* parent = nullptr);
    void setIcon(DashIcon icon, QColor color);
    DashIcon icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DashIcon _icon;
    QColor _color;
};
