#pragma once

// The wizard's "Deploy" and "Start" steps: title and text, the deploy button, the busy line, one row
// per node line with its icon, the error line and "Retry".

#include <QWidget>
#include <string>
#include <vector>

class PrototypePageState;
class QLabel;
class QVBoxLayout;
class WizardButton;

enum class StepLineIcon { check, spinner, error };

// The icon of a step line, chosen from its text.
StepLineIcon stepLineIcon(bool startStep, const std::string& line);

class WizardAgentsStep : public QWidget {
public:
    enum class Kind { deploy, start };

    WizardAgentsStep(PrototypePageState& state, Kind kind, QWidget* parent = nullptr);
    void refresh();

    Kind kind() const { return _kind; }

private:
    void _showLines(const std::vector<std::string>& lines);

    PrototypePageState& _state;
    Kind _kind;
    WizardButton* _deploy = nullptr;
    QWidget* _deploySection = nullptr;
    QWidget* _busyRow = nullptr;
    QWidget* _linesSection = nullptr;
    QWidget* _linesBox = nullptr;
    class NaturalScrollArea* _linesScroll = nullptr;
    QVBoxLayout* _linesLayout = nullptr;
    std::vector<std::string> _shownLines;
    QWidget* _errorSection = nullptr;
    QLabel* _error = nullptr;
    QWidget* _retrySection = nullptr;
    WizardButton* _retry = nullptr;
};
