#pragma once

#include <QColor>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/dashboard/dashboard_icons.h"

class QVariantAnimation;

// The dashboard's solid rounded buttons (run control faces, report and support buttons, prompt
// answers): a fill, a white or grey label with an optional icon, and a busy form with a small spinner.
class PillButton : public QWidget {
public:
    using Action = std::function<void()>;

    explicit PillButton(const QString& label = {}, QWidget* parent = nullptr);

    struct Look {
        QColor fill;
        QColor content{Qt::white};
        bool operator==(const Look&) const = default;
    };

    void setLabel(const QString& label);
    void setIcon(std::optional<DashIcon> icon);
    // Taps run the action only while it is set.
    void setOnTap(Action onTap);
    void setLook(Look look);
    // Colour changes glide over this many milliseconds (0: at once).
    void setLookDuration(int ms) { _lookMs = ms; }
    void setBusy(bool busy, const QString& busyLabel = {});
    void setRadius(double radius) { _radius = radius; }

    QString label() const { return _label; }
    bool isTappable() const { return static_cast<bool>(_onTap); }
    bool isBusy() const { return _busy; }
    QString shownText() const { return _busy ? _busyLabel : _label; }
    Look look() const { return _look; }
    QColor shownFill() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QString _label;
    QString _busyLabel;
    std::optional<DashIcon> _icon;
    Action _onTap;
    Look _look{Qt::black, Qt::white};
    Look _from{Qt::black, Qt::white};
    double _mix = 1;
    int _lookMs = 0;
    double _radius = 22;
    bool _busy = false;
    bool _pressed = false;
    QVariantAnimation* _lookAnim;
    QVariantAnimation* _spin;
};
