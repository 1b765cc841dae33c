#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

#include "ui/tap_button.h"

class QVariantAnimation;

// A pill button in the accent tint. It is enabled exactly when it has an action; a disabled button
// keeps its look when the pointer passes over it and does nothing when tapped.
class GlassButton : public TapButton {
    Q_OBJECT
public:
    explicit GlassButton(const QString& label = {}, Action onTap = {}, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setIcon(const QIcon& icon);
    void setTint(QColor tint);
    void setExpand(bool expand);

    QString label() const { return _label; }
    // The pointer is over the button and the button is enabled.
    bool isHovered() const { return _pointerOver() && isActionEnabled(); }
    // The look as currently drawn (fill and border move towards their targets over 150 ms).
    QColor fillColor() const;
    QColor borderColor() const;
    QColor labelColor() const;
    QColor iconColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void _tapStateChanged() override { _retarget(); }

private:
    QColor _targetFill() const;
    QColor _targetBorder() const;
    void _retarget();

    QString _label;
    QIcon _icon;
    QColor _tint{0x2A, 0xBF, 0xBF};
    bool _expand = false;

    QVariantAnimation* _lookAnim;
    QColor _fromFill, _fromBorder, _toFill, _toBorder;
    double _mix = 1.0;
};
