#pragma once

// The wizard's step indicator: one small bar per step with its label under it. The current bar is
// wide, done and current bars are black, later ones light grey. Earlier steps can be clicked to go
// back while nothing runs.

#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QVariantAnimation;

class WizardStepIndicator : public QWidget {
    Q_OBJECT

public:
    static constexpr int barHeight = 10;
    static constexpr int currentBarWidth = 32;
    static constexpr int otherBarWidth = 10;

    explicit WizardStepIndicator(std::vector<QString> labels, QWidget* parent = nullptr);

    // Going back is offered only to steps before the current one, and only while allowed.
    void setState(int current, bool canGoBack);
    void setOnGoBack(std::function<void(int)> onGoBack) { _onGoBack = std::move(onGoBack); }

    int current() const { return _current; }
    bool canGoBackTo(int step) const { return _canGoBack && step < _current; }
    // The width a bar is drawn with now (it moves towards its target over 300 ms).
    double barWidth(int step) const;
    QRect itemRect(int step) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    int _stepAt(QPoint position) const;
    double _itemWidth() const;

    std::vector<QString> _labels;
    std::vector<double> _fromWidths, _toWidths;
    double _mix = 1.0;
    int _current = 0;
    bool _canGoBack = false;
    std::function<void(int)> _onGoBack;
    QVariantAnimation* _widthAnim;
};
