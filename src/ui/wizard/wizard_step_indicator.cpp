#include "ui/wizard/wizard_step_indicator.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "ui/easing.h"
#include "ui/theme.h"

namespace {

constexpr int labelGap = 6;
constexpr int itemSpacing = 14;

TextStyle labelStyle(bool current) {
    return sansStyle(11, current ? 700 : 500, current ? QColor(0x1A, 0x1A, 0x1A) : QColor(0x99, 0x99, 0x99));
}

}  // namespace

WizardStepIndicator::WizardStepIndicator(std::vector<QString> labels, QWidget* parent)
    : QWidget(parent), _labels(std::move(labels)), _widthAnim(new QVariantAnimation(this)) {
    setObjectName("stepIndicator");
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _widthAnim->setDuration(300);
    _widthAnim->setEasingCurve(easeOutCubicCurve());
    _widthAnim->setStartValue(0.0);
    _widthAnim->setEndValue(1.0);
    connect(_widthAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _mix = v.toDouble();
        update();
    });
    for (std::size_t i = 0; i < _labels.size(); ++i)
        _toWidths.push_back(i == 0 ? currentBarWidth : otherBarWidth);
    _fromWidths = _toWidths;
}

void WizardStepIndicator::setState(int current, bool canGoBack) {
    _canGoBack = canGoBack;
    if (current != _current) {
        for (std::size_t i = 0; i < _labels.size(); ++i) _fromWidths[i] = barWidth(static_cast<int>(i));
        _current = current;
        for (std::size_t i = 0; i < _labels.size(); ++i)
            _toWidths[i] = static_cast<int>(i) == current ? currentBarWidth : otherBarWidth;
        _mix = 0.0;
        _widthAnim->stop();
        _widthAnim->start();
    }
    update();
}

double WizardStepIndicator::barWidth(int step) const {
    const auto i = static_cast<std::size_t>(step);
    return _fromWidths[i] + (_toWidths[i] - _fromWidths[i]) * _mix;
}

double WizardStepIndicator::_itemWidth() const {
    double widest = currentBarWidth;
    for (const QString& label : _labels)
        widest = std::max(widest, QFontMetricsF(labelStyle(true).font()).horizontalAdvance(label));
    return widest + 8;
}

QSize WizardStepIndicator::sizeHint() const {
    const double width = _itemWidth() * static_cast<double>(_labels.size()) +
                         itemSpacing * static_cast<double>(_labels.size() - 1);
    const double height = barHeight + labelGap + QFontMetricsF(labelStyle(true).font()).height();
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

QRect WizardStepIndicator::itemRect(int step) const {
    const double item = _itemWidth();
    const double total =
        item * static_cast<double>(_labels.size()) + itemSpacing * static_cast<double>(_labels.size() - 1);
    const double left = (width() - total) / 2 + step * (item + itemSpacing);
    return QRectF(left, 0, item, height()).toAlignedRect();
}

int WizardStepIndicator::_stepAt(QPoint position) const {
    for (int i = 0; i < static_cast<int>(_labels.size()); ++i)
        if (itemRect(i).contains(position)) return i;
    return -1;
}

void WizardStepIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < static_cast<int>(_labels.size()); ++i) {
        const QRectF item = itemRect(i);
        const double w = barWidth(i);
        const QRectF bar(item.center().x() - w / 2, 0, w, barHeight);
        p.setPen(Qt::NoPen);
        p.setBrush(i <= _current ? QColor(Qt::black) : QColor(0xE0, 0xE0, 0xE0));
        p.drawRoundedRect(bar, barHeight / 2.0, barHeight / 2.0);
        const TextStyle style = labelStyle(i == _current);
        p.setFont(style.font());
        p.setPen(style.color);
        p.drawText(
            QRectF(item.left(), barHeight + labelGap, item.width(), item.height() - barHeight - labelGap),
            Qt::AlignHCenter | Qt::AlignTop, _labels[static_cast<std::size_t>(i)]);
    }
}

void WizardStepIndicator::mouseMoveEvent(QMouseEvent* event) {
    const int step = _stepAt(event->position().toPoint());
    setCursor(step >= 0 && canGoBackTo(step) ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void WizardStepIndicator::leaveEvent(QEvent* event) {
    unsetCursor();
    QWidget::leaveEvent(event);
}

void WizardStepIndicator::mousePressEvent(QMouseEvent* event) {
    // A press on a step it can go back to is the indicator's; elsewhere it drags the window.
    const int step = _stepAt(event->position().toPoint());
    event->setAccepted(step >= 0 && canGoBackTo(step));
}

void WizardStepIndicator::mouseReleaseEvent(QMouseEvent* event) {
    const int step = _stepAt(event->position().toPoint());
    if (event->button() != Qt::LeftButton || step < 0 || !canGoBackTo(step) || !_onGoBack) return;
    _onGoBack(step);
}
