/*
 * Builds the wizard page that deploys or starts agents and keeps it in step with the shared page
 * state. The constructor creates every section once, and refresh() then decides from the busy
 * flag, the error and the step lines which are visible. Progress lines go through _showLines(),
 * which picks an icon for each from its wording. Button clicks only call into the state; the page
 * changes when refresh() runs again.
 */
#include "ui/wizard/wizard_agents_step.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/app_icons.h"
#include "ui/busy_spinner.h"
#include "ui/text_label.h"
#include "ui/theme.h"
#include "ui/wizard/wizard_parts.h"
#include "ui/wizard_button.h"

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

constexpr int lineIconSize = 14;

// The spinner is a live widget, while the other two icons are fixed pixmaps, hence the separate
// branch. The object names tell the three apart.
QWidget* lineIcon(StepLineIcon icon, QWidget* parent) {
    const LGTheme& theme = LGTheme::standard();
    if (icon == StepLineIcon::spinner) {
        auto* spinner = new BusySpinner(lineIconSize, 1.6, theme.textPrimary, parent);
        spinner->setObjectName("lineSpinner");
        return spinner;
    }
    auto* label = new QLabel(parent);
    const bool check = icon == StepLineIcon::check;
    label->setObjectName(check ? "lineCheck" : "lineError");
    label->setPixmap(app_icons::tinted(check ? app_icons::checkMark() : app_icons::errorMark(), lineIconSize,
                                       check ? theme.accent : theme.red));
    label->setFixedSize(lineIconSize, lineIconSize);
    return label;
}

}  // namespace

// Goes by case-sensitive words in the line, and the order of the tests matters: a line with both
// "..." and "verified" gets the check mark. "running" and "Discovering" count only in the start
// step. A line that matches nothing is shown as an error, so new wording for a progress message
// needs a match here.
StepLineIcon stepLineIcon(bool startStep, const std::string& line) {
    if (contains(line, "verified") || (startStep && contains(line, "running"))) return StepLineIcon::check;
    if (contains(line, "Checking") || contains(line, "...") || (startStep && contains(line, "Discovering")))
        return StepLineIcon::spinner;
    return StepLineIcon::error;
}

WizardAgentsStep::WizardAgentsStep(PrototypePageState& state, Kind kind, QWidget* parent)
    : QWidget(parent), _state(state), _kind(kind) {
    const bool deploy = kind == Kind::deploy;
    setObjectName(deploy ? "deployStep" : "startStep");
    const LGTheme& theme = LGTheme::standard();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addWidget(textLabel(deploy ? "Deploy Agents" : "Starting Agents", sansStyle(20, 700, Qt::black),
                                this, "title"));
    column->addSpacing(4);
    column->addWidget(textLabel(deploy ? "Install validation agents on your cluster nodes."
                                       : "Launching agents and discovering workers",
                                sansStyle(13, 400, theme.textSecondary), this, "subtitle"));

    // Only the deploy kind has this button, so refresh() tests _deploySection before using it. The
    // start kind offers no button of its own until an error brings up Retry.
    if (deploy) {
        _deploy = new WizardButton("Deploy Agents", [this] { _state._wizardRunDeploy(); });
        _deploy->setObjectName("deployButton");
        _deploySection = withTopGap(_deploy, 20, this);
        column->addWidget(_deploySection);
    }

    auto* busyRow = new QWidget;
    auto* busyLayout = new QHBoxLayout(busyRow);
    busyLayout->setContentsMargins(0, 0, 0, 0);
    busyLayout->setSpacing(10);
    busyLayout->addWidget(new BusySpinner(16, 2, theme.textPrimary, busyRow));
    busyLayout->addWidget(textLabel(deploy ? "Deploying..." : "Please wait...",
                                    sansStyle(13, 500, theme.textPrimary), busyRow, "busyText"));
    busyLayout->addStretch(1);
    // refresh() shows and hides the wrapper returned here rather than the row inside it; the other
    // sections work the same way.
    _busyRow = withTopGap(busyRow, 20, this);
    _busyRow->setObjectName("busyRow");
    column->addWidget(_busyRow);

    _linesBox = new QWidget;
    _linesBox->setObjectName("stepLines");
    _linesBox->setAutoFillBackground(false);
    _linesLayout = new QVBoxLayout(_linesBox);
    _linesLayout->setContentsMargins(0, 0, 0, 0);
    _linesLayout->setSpacing(6);
    auto* scroll = new NaturalScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the width of the viewport; with the horizontal bar off, it could not
    // be scrolled sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    scroll->setContent(_linesBox);
    _linesScroll = scroll;
    _linesSection = withTopGap(scroll, 16, this);
    column->addWidget(_linesSection);

    _error = textLabel({}, sansStyle(12, 500, theme.red), nullptr, "errorLine");
    _error->setWordWrap(true);
    _errorSection = withTopGap(_error, 12, this);
    column->addWidget(_errorSection);

    // Starts without an action; refresh() sets one that fits the kind and the busy state.
    _retry = new WizardButton("Retry", {});
    _retry->setObjectName("retryButton");
    if (!deploy) _retry->setAccent(theme.red);
    _retrySection = withTopGap(_retry, 12, this);
    column->addWidget(_retrySection);
    column->addStretch(1);

    // Comes last because it touches the widgets built above.
    refresh();
}

void WizardAgentsStep::_showLines(const std::vector<std::string>& lines) {
    // Unchanged lines keep their widgets, so a refresh neither clears text the user has selected
    // nor restarts the spinners.
    if (lines == _shownLines) return;
    _shownLines = lines;
    // takeAt() hands the item to the caller and leaves its widget alive, so both are deleted here,
    // the widget first because it is reached through the item.
    while (QLayoutItem* item = _linesLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const bool startStep = _kind == Kind::start;
    for (const std::string& line : lines) {
        auto* row = new QWidget(_linesBox);
        row->setObjectName("stepLine");
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(lineIcon(stepLineIcon(startStep, line), row), 0, Qt::AlignVCenter);
        auto* text = textLabel(QString::fromStdString(line),
                               monoStyle(12, 400, LGTheme::standard().textPrimary), row, "lineText");
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(text, 1);
        _linesLayout->addWidget(row);
        // A child created after its parent is on screen stays hidden until it is shown.
        row->show();
    }
    // The content is resized first, then the enclosing layout is told to ask the scroll area for
    // its size again.
    _linesBox->adjustSize();
    _linesScroll->updateGeometry();
}

void WizardAgentsStep::refresh() {
    const bool busy = _state._wizardBusy;
    const bool hasError = _state._wizardError.has_value();
    const auto& lines = _state._wizardStepLines;
    // Deploy is offered only before anything has happened: once there are lines or an error, this
    // button stays away and an error leaves Retry as the way on.
    if (_deploySection) _deploySection->setVisible(!busy && lines.empty() && !hasError);
    // An error takes precedence over the busy row, even if the busy flag is still set.
    _busyRow->setVisible(busy && !hasError);
    _showLines(lines);
    _linesSection->setVisible(!lines.empty());
    _errorSection->setVisible(hasError);
    _error->setText(QString::fromStdString(_state._wizardError.value_or("")));
    _retrySection->setVisible(hasError);
    // Stays empty while work is under way, so a Retry button visible at that time has no action
    // and cannot start a second run.
    WizardButton::Action retry;
    if (!busy) {
        if (_kind == Kind::deploy) {
            retry = [this] { _state._wizardRunDeploy(); };
        } else {
            retry = [this] { _state._wizardRunStart(); };
        }
    }
    _retry->setOnTap(retry);
}
