#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <optional>

#include "ui/tap_button.h"

class QVariantAnimation;

// The primary action of the setup wizard: a full-width black pill, 44 px high. It is enabled when it
// has an action and is not busy; while busy it shows a white spinner instead of its label.
class WizardButton : public TapButton {
    Q_OBJECT
public:
    explicit WizardButton(const QString& label = {}, Action onTap = {}, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setBusy(bool busy);
    void setIcon(const QIcon& icon);
    // A coloured variant (the red "Retry"): the fill is this colour, a little darker on hover. Without
    // one the button is the black primary action.
    void setAccent(std::optional<QColor> accent);

    QString label() const { return _label; }
    bool isBusy() const { return _busy; }
    bool isActionEnabled() const override { return TapButton::isActionEnabled() && !_busy; }
    bool isHovered() const { return _pointerOver(); }
    QColor fillColor() const;
    QColor contentColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void _tapStateChanged() override { _refresh(); }
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _targetFill() const;
    void _refresh();
    void _paintSpinner(class QPainter& p) const;

    QString _label;
    QIcon _icon;
    std::optional<QColor> _accent;
    bool _busy = false;

    QVariantAnimation* _fillAnim;
    QVariantAnimation* _spinAnim;
    QColor _fromFill, _toFill;
    double _mix = 1.0;
    double _spin = 0.0;
};
