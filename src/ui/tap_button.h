#pragma once

#include <QWidget>
#include <functional>

// What the wizard's buttons share: the action, the pointer's hover, and the tap. A tap counts only when
// a left press and its release both fall on the enabled button. Each subclass draws itself.
class TapButton : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    void setOnTap(Action onTap);
    // Enabled while it has an action; a subclass may add conditions of its own.
    virtual bool isActionEnabled() const { return static_cast<bool>(_onTap); }

signals:
    void tapped();

protected:
    explicit TapButton(Action onTap, QWidget* parent);

    bool _pointerOver() const { return _hovered; }
    void _updateCursor();
    // The hover or the action changed: the subclass moves its look.
    virtual void _tapStateChanged() = 0;

    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Action _onTap;
    bool _hovered = false;
    bool _pressed = false;
};
