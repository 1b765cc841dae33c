#pragma once

#include <QWidget>
#include <functional>

class FlipButton;
class IconWidget;
class PillButton;
class PrototypePageState;
class QLabel;
class QVariantAnimation;

// "Run Validation": the run's state in words and the flip button, whose front starts a run and whose
// back holds "Pause"/"Resume" and "Stop" while one runs.
class RunCard : public QWidget {
public:
    struct Actions {
        std::function<void()> start;
        std::function<void()> togglePause;
        std::function<void()> stop;
    };
    // The flip controller belongs to the dashboard; the card only drives it.
    RunCard(Actions actions, QVariantAnimation* flipCtrl, QWidget* parent = nullptr);
    void refresh(PrototypePageState& state);

    QString subtitle() const;
    FlipButton* flipButton() const { return _flip; }
    PillButton* startButton() const { return _start; }
    PillButton* pauseButton() const { return _pause; }
    PillButton* stopButton() const { return _stop; }
    bool failedLook() const { return _failed; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Actions _actions;
    QVariantAnimation* _flipCtrl;
    IconWidget* _icon;
    QLabel* _subtitle;
    FlipButton* _flip;
    PillButton* _start;
    PillButton* _pause;
    PillButton* _stop;
    bool _failed = false;
};
