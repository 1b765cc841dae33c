#pragma once

#include <QColor>
#include <QIcon>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QVariantAnimation;

// The primary action of the setup wizard: a full-width black pill, 44 px high. It is enabled when it
// has an action and is not busy; while busy it shows a white spinner instead of its label.
class WizardButton : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void()>;

    explicit WizardButton(const QString& label = {}, Action onTap = {}, QWidget* parent = nullptr);

    void setLabel(const QString& label);
    void setOnTap(Action onTap);
    void setBusy(bool busy);
    void setIcon(const QIcon& icon);
    // A coloured variant (the red "Retry"): the fill is this colour, a little darker on hover. Without
    // one the button is the black primary action.
    void setAccent(std::optional<QColor> accent);

    QString label() const { return _label; }
    bool isBusy() const { return _busy; }
    bool isActionEnabled() const { return _onTap && !_busy; }
    bool isHovered() const { return _hovered; }
    QColor fillColor() const;
    QColor contentColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void tapped();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _targetFill() const;
    void _refresh();
    void _paintSpinner(class QPainter& p) const;

    QString _label;
    Action _onTap;
    QIcon _icon;
    std::optional<QColor> _accent;
    bool _busy = false;
    bool _hovered = false;
    bool _pressed = false;

    QVariantAnimation* _fillAnim;
    QVariantAnimation* _spinAnim;
    QColor _fromFill, _toFill;
    double _mix = 1.0;
    double _spin = 0.0;
};
