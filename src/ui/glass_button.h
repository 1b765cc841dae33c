#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>

class QVariantAnimation;

// A pill button in the accent tint. It is enabled exactly when it has an action; a disabled button
// keeps its look when the pointer passes over it and does nothing when tapped.
class GlassButton : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    explicit GlassButton(const QString& label = {}, Action onTap = {}, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setOnTap(Action onTap);
    void setIcon(const QIcon& icon);
    void setTint(QColor tint);
    void setExpand(bool expand);

    QString label() const { return _label; }
    bool isActionEnabled() const { return static_cast<bool>(_onTap); }
    // The pointer is over the button and the button is enabled.
    bool isHovered() const { return _hovered && isActionEnabled(); }
    // The look as currently drawn (fill and border move towards their targets over 150 ms).
    QColor fillColor() const;
    QColor borderColor() const;
    QColor labelColor() const;
    QColor iconColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

signals:
    void tapped();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _targetFill() const;
    QColor _targetBorder() const;
    void _retarget();

    QString _label;
    Action _onTap;
    QIcon _icon;
    QColor _tint{0x2A, 0xBF, 0xBF};
    bool _expand = false;
    bool _hovered = false;
    bool _pressed = false;

    QVariantAnimation* _lookAnim;
    QColor _fromFill, _fromBorder, _toFill, _toBorder;
    double _mix = 1.0;
};
