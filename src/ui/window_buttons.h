#pragma once

#include <QWidget>

// The window buttons of the frameless window (close, minimise, zoom), as small round lights at the top
// left; their symbols show while the pointer is over them. Zoom only works while the window is
// resizable.
class WindowButtons : public QWidget {
public:
    static constexpr int diameter = 12;
    static constexpr int spacing = 8;

    explicit WindowButtons(QWidget* window);

    QSize sizeHint() const override { return {3 * diameter + 2 * spacing, diameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int _buttonAt(QPointF position) const;
    bool _hovered = false;
};
