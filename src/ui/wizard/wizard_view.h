#pragma once

// The setup wizard: a white card with rounded corners that fills the window, the step indicator at the
// top and the current step below it. A change of step swaps the content over 350 ms: the new step
// fades in while sliding in from the right by 15 % of its width, the old one fades out.

#include <QPointer>
#include <QWidget>
#include <optional>

class PrototypePageState;
class QVariantAnimation;
class WizardStepIndicator;

class WizardView : public QWidget {
    Q_OBJECT

public:
    static constexpr int swapDurationMs = 350;
    static constexpr int cardRadius = 12;

    explicit WizardView(PrototypePageState& state, QWidget* parent = nullptr);

    // Follows the page state; runs on every change.
    void refresh();
    // The height the card's content needs at its current width; none until it has been laid out.
    std::optional<double> measuredCardHeight() const;

    QWidget* currentStep() const { return _current; }
    int shownStep() const { return _shownStep; }
    WizardStepIndicator* indicator() const { return _indicator; }
    bool swapRunning() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* _makeStep(int step);
    void _swapTo(QWidget* step);
    void _placeSteps();

    PrototypePageState& _state;
    WizardStepIndicator* _indicator = nullptr;
    class StepStack* _stack = nullptr;
    QPointer<QWidget> _current;
    QPointer<QWidget> _outgoing;
    int _shownStep = -1;
    QVariantAnimation* _swap = nullptr;
};
