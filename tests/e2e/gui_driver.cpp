// Drives the desktop application the way an operator does, for the end-to-end test and the README's
// screenshot: the program's own window and start, the wizard through its buttons and Qt's file
// chooser, then one validation round started from the dashboard. At the end it takes a shot of the
// whole screen from the display server.
//   ostrane-gui-driver --hosts FILE --screenshot OUT.png [--crop-window] [--limit SECONDS]
// Exit status: 0 when the round finished (passed or failed), 1 when it got stuck (the last line names
// where; the screenshot is still taken), 2 for bad arguments. The page state is only read, never
// written: every action is a click or key press on the widgets.

#include <QApplication>
#include <QClipboard>
#include <QCommandLineParser>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "page/prototype_page_state.h"
#include "ui/application.h"
#include "ui/dashboard/dashboard_view.h"
#include "ui/dashboard/pill_button.h"
#include "ui/dashboard/run_card.h"
#include "ui/dashboard_reveal.h"
#include "ui/glass_button.h"
#include "ui/ostrane_window.h"
#include "ui/prototype_page.h"
#include "ui/wizard/wizard_view.h"
#include "ui/wizard_button.h"

using namespace std::chrono_literals;
using Seconds = std::chrono::seconds;

namespace {

QElapsedTimer sinceStart;

void say(const QString& line) {
    std::printf("gui-driver [%6.1f s] %s\n", static_cast<double>(sinceStart.elapsed()) / 1000.0,
                qPrintable(line));
    std::fflush(stdout);
}

QString qs(const std::string& text) { return QString::fromStdString(text); }

struct Stuck : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Driver {
public:
    Driver(OstraneWindow& window, Seconds limit) : _window(window), _state(window.state()), _limit(limit) {
        // The log as the page writes it, so a failure shows what the application was doing.
        QObject::connect(&_state, &PrototypePageState::changed, [this] { _followLog(); });
    }

    void run(const QString& hostsFile);
    bool finished() const { return _finished; }
    QString where() const;

private:
    void _waitFor(const std::function<bool()>& done, Seconds limit, const QString& what);
    void _click(QWidget* widget, const QString& what);
    void _followLog();
    QWidget* _shown(const char* name) const;
    void _chooseFile(const QString& hostsFile);
    void _wizardStepDone(int step, Seconds limit, const QString& what);
    void _runRound();

    OstraneWindow& _window;
    PrototypePageState& _state;
    Seconds _limit;
    std::uint64_t _seenLog = 0;
    bool _finished = false;
};

void Driver::_waitFor(const std::function<bool()>& done, Seconds limit, const QString& what) {
    const qint64 left = std::chrono::milliseconds(_limit).count() - sinceStart.elapsed();
    const qint64 wait = std::min<qint64>(std::chrono::milliseconds(limit).count(), std::max<qint64>(left, 0));
    if (QTest::qWaitFor(done, static_cast<int>(wait))) return;
    throw Stuck(QStringLiteral("no %1 after %2 s").arg(what).arg(wait / 1000).toStdString());
}

void Driver::_click(QWidget* widget, const QString& what) {
    say(QStringLiteral("click %1").arg(what));
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
}

void Driver::_followLog() {
    const std::uint64_t total = _state.appendedEventCount();
    const auto fresh =
        static_cast<std::size_t>(std::min<std::uint64_t>(total - _seenLog, _state._eventLog.size()));
    for (std::size_t i = fresh; i-- > 0;) std::printf("    log: %s\n", _state._eventLog[i].c_str());
    std::fflush(stdout);
    _seenLog = total;
}

QWidget* Driver::_shown(const char* name) const {
    for (QWidget* widget : _window.findChildren<QWidget*>(name))
        if (widget->isVisible()) return widget;
    return nullptr;
}

QString Driver::where() const {
    if (_state._showWizard && !_state._dashTransitionStarted) {
        QString text = QStringLiteral("wizard step %1 of %2")
                           .arg(_state._wizardStep + 1)
                           .arg(PrototypePageState::wizardStepCount);
        if (_state._wizardBusy) text += QStringLiteral(", busy");
        if (_state._wizardProgressText)
            text += QStringLiteral(", progress \"%1\"").arg(qs(*_state._wizardProgressText));
        if (_state._wizardError) text += QStringLiteral(", error \"%1\"").arg(qs(*_state._wizardError));
        for (const std::string& line : _state._wizardStepLines)
            text += QStringLiteral(", line \"%1\"").arg(qs(line));
        return text;
    }
    QString text = QStringLiteral("dashboard, run validation %1")
                       .arg(qs(toString(_state.actionState(FlowAction::runValidation))));
    if (_state._runPhaseLabel) text += QStringLiteral(", phase \"%1\"").arg(qs(*_state._runPhaseLabel));
    return text + QStringLiteral(", %1 issue(s)").arg(_state._issues.size());
}

void Driver::_chooseFile(const QString& hostsFile) {
    _waitFor([&] { return _shown("chooseFileButton") != nullptr; }, 30s, "\"Choose File\" button on step 1");
    auto* choose = static_cast<GlassButton*>(_shown("chooseFileButton"));
    _waitFor([&] { return choose->isActionEnabled(); }, 30s, "enabled \"Choose File\" button");
    _click(choose, "\"Choose File\"");

    QFileDialog* dialog = nullptr;
    const auto open = [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* candidate = qobject_cast<QFileDialog*>(widget);
            if (candidate && candidate->isVisible()) dialog = candidate;
        }
        return dialog != nullptr;
    };
    try {
        _waitFor(open, 20s, "file chooser window");
    } catch (const Stuck&) {
        // A native dialog keeps its QFileDialog hidden and cannot be filled from here.
        if (!_window.findChildren<QFileDialog*>().isEmpty())
            throw Stuck(
                "the file chooser opened as a native dialog (a desktop platform theme is active); "
                "run without one so that Qt's own dialog is used");
        throw;
    }
    if (!QTest::qWaitForWindowExposed(dialog))
        throw Stuck("the file chooser window never appeared on screen");
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
    QPushButton* accept = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    if (!name || !accept) throw Stuck("the file chooser has no file name field or no \"Open\" button");
    say(QStringLiteral("file chooser \"%1\" open; pasting %2").arg(dialog->windowTitle(), hostsFile));
    QTest::mouseClick(name, Qt::LeftButton);
    name->selectAll();
    // Pasted, not typed: typed key by key, the path passes through its parent folders, which the dialog
    // selects in its list as they are named and may keep selected, so "Open" would enter a folder.
    QGuiApplication::clipboard()->setText(hostsFile);
    QTest::keySequence(name, QKeySequence::Paste);
    if (name->text() != hostsFile)
        throw Stuck(QStringLiteral("the file name field reads \"%1\" after the paste")
                        .arg(name->text())
                        .toStdString());
    _waitFor([&] { return accept->isEnabled(); }, 10s, "enabled \"Open\" button in the file chooser");
    // The name field's completion list may pop up while the folder is still being read; a click outside
    // an open list only closes the list, so the dialog may need a second click.
    const QPointer<QFileDialog> shown = dialog;
    for (int attempt = 1;; ++attempt) {
        _click(accept, "\"Open\" in the file chooser");
        if (QTest::qWaitFor([&] { return !shown || !shown->isVisible(); }, 3000)) break;
        if (attempt == 3)
            throw Stuck(
                QStringLiteral("the file chooser stayed open after three clicks on \"Open\" (file name "
                               "\"%1\", in %2)")
                    .arg(name->text(), shown->directory().absolutePath())
                    .toStdString());
    }
    _waitFor([&] { return _state._ipUploadDraft.has_value() || _state._wizardError.has_value(); }, 10s,
             "chosen host list on step 1");
    if (!_state._ipUploadDraft)
        throw Stuck("the chosen file was refused: " + _state._wizardError.value_or(""));
    say(QStringLiteral("host list chosen: %1, %2 address(es)")
            .arg(qs(_state._ipUploadDraft->fileName))
            .arg(_state._ipUploadDraft->ipCount.value_or(0)));
}

// Waits until the wizard has left `step` (0-based), failing on the step's error.
void Driver::_wizardStepDone(int step, Seconds limit, const QString& what) {
    _waitFor(
        [&] {
            return _state._wizardStep > step || _state._dashTransitionStarted ||
                   (!_state._wizardBusy && _state._wizardError.has_value());
        },
        limit, what);
    if (_state._wizardStep == step && !_state._dashTransitionStarted)
        throw Stuck(QStringLiteral("%1 failed: %2").arg(what, qs(*_state._wizardError)).toStdString());
}

void Driver::_runRound() {
    DashboardView* dashboard = nullptr;
    _waitFor(
        [&] {
            const DashboardReveal* area = _window.page()->dashboardArea();
            dashboard = area ? area->dashboard() : nullptr;
            return !_state._showWizard && dashboard && dashboard->revealValue() >= 1.0;
        },
        30s, "dashboard after the wizard's hand-over");
    say(QStringLiteral("dashboard shown, window %1 x %2").arg(_window.width()).arg(_window.height()));

    PillButton* start = dashboard->runCard()->startButton();
    _waitFor([&] { return start->isVisible() && start->isTappable(); }, 30s, "tappable \"Start Validation\"");
    _click(start, QStringLiteral("\"%1\" on the dashboard").arg(start->label()));
    _waitFor([&] { return _state.actionState(FlowAction::runValidation) == ActionState::inProgress; }, 30s,
             "validation round under way after \"Start Validation\"");
    say("validation round under way");
    _waitFor(
        [&] {
            const ActionState s = _state.actionState(FlowAction::runValidation);
            return s == ActionState::completed || s == ActionState::failed;
        },
        Seconds(24 * 3600), "end of the validation round");
    _finished = true;
    const bool passed = _state.actionState(FlowAction::runValidation) == ActionState::completed;
    say(QStringLiteral("round finished: %1, %2 issue(s)")
            .arg(passed ? "passed" : "failed")
            .arg(_state._issues.size()));

    // The issue cards take the cloud's suggestions a little later; the screenshot should show them.
    if (!passed && !_state._issues.empty()) {
        try {
            _waitFor([&] { return !_state._fetchingSuggestions; }, 150s, "end of the suggestion polling");
            say("suggestions settled");
        } catch (const Stuck& error) {
            say(QStringLiteral("note: %1; taking the screenshot anyway").arg(error.what()));
        }
    }
}

void Driver::run(const QString& hostsFile) {
    if (!QTest::qWaitForWindowExposed(&_window, 30000)) throw Stuck("the window never appeared on screen");
    say(QStringLiteral("window shown at %1,%2, %3 x %4")
            .arg(_window.x())
            .arg(_window.y())
            .arg(_window.width())
            .arg(_window.height()));
    _chooseFile(hostsFile);

    auto* upload = static_cast<WizardButton*>(_shown("uploadButton"));
    if (!upload) throw Stuck("no \"Upload & Verify\" button on step 1");
    _waitFor([&] { return upload->isActionEnabled(); }, 10s, "enabled \"Upload & Verify\"");
    _click(upload, "\"Upload & Verify\"");
    _wizardStepDone(0, 300s, "upload and SSH test of step 1");
    say("step 1 done: the nodes answer over SSH");

    WizardButton* deploy = nullptr;
    _waitFor(
        [&] {
            const WizardView* wizard = _window.page()->wizard();
            deploy = static_cast<WizardButton*>(_shown("deployButton"));
            return wizard && wizard->shownStep() == 1 && !wizard->swapRunning() && deploy &&
                   deploy->isActionEnabled();
        },
        30s, "\"Deploy Agents\" button of step 2");
    _click(deploy, "\"Deploy Agents\"");
    _wizardStepDone(1, 600s, "agent deployment of step 2");
    say("step 2 done: agents deployed; step 3 starts them");
    _wizardStepDone(2, 600s, "agent start of step 3");
    say("step 3 done: agents started, the wizard hands over to the dashboard");
    _runRound();
}

bool saveScreenshot(const OstraneWindow& window, const QString& path, bool cropToWindow) {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return false;
    // Window 0 is the root window: the display server's own picture, not a rendering of the widgets.
    QPixmap shot = screen->grabWindow(0);
    if (cropToWindow) shot = shot.copy(window.frameGeometry().intersected(screen->geometry()));
    QSaveFile file(path);
    if (shot.isNull() || !file.open(QIODevice::WriteOnly) || !shot.save(&file, "PNG")) return false;
    if (!file.commit()) return false;
    say(QStringLiteral("screenshot %1 x %2 written to %3").arg(shot.width()).arg(shot.height()).arg(path));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sinceStart.start();
    QApplication app(argc, argv);
    prepareApplication(app);

    QCommandLineParser parser;
    parser.setApplicationDescription("Drives ostrane through the wizard and one validation round.");
    parser.addHelpOption();
    const QCommandLineOption hosts("hosts", "The host list file to choose in the wizard.", "file");
    const QCommandLineOption screenshot("screenshot", "Where the PNG of the screen goes.", "png");
    const QCommandLineOption crop("crop-window", "Crop the screenshot to the window.");
    const QCommandLineOption limit("limit", "Give up after this many seconds (default 900).", "seconds",
                                   "900");
    parser.addOptions({hosts, screenshot, crop, limit});
    parser.process(app);
    bool limitOk = false;
    const int limitSeconds = parser.value(limit).toInt(&limitOk);
    if (!parser.isSet(hosts) || !parser.isSet(screenshot) || !limitOk || limitSeconds <= 0) {
        std::fprintf(stderr,
                     "usage: ostrane-gui-driver --hosts FILE --screenshot OUT.png [--crop-window] "
                     "[--limit SECONDS]\n");
        return 2;
    }
    const QString hostsFile = QFileInfo(parser.value(hosts)).absoluteFilePath();
    if (!QFileInfo(hostsFile).isReadable()) {
        std::fprintf(stderr, "ostrane-gui-driver: cannot read %s\n", qPrintable(hostsFile));
        return 2;
    }
    say(QStringLiteral("platform %1, cloud %2")
            .arg(QGuiApplication::platformName(), qEnvironmentVariable("OSTRANE_CLOUD_URL", "(built-in)")));

    const std::unique_ptr<OstraneWindow> window = openApplicationWindow();
    Driver driver(*window, Seconds(limitSeconds));
    try {
        driver.run(hostsFile);
    } catch (const Stuck& error) {
        say(QStringLiteral("STUCK: %1 (%2)").arg(error.what(), driver.where()));
    }
    // Animations (the run card's flip, the gauges, the issue cards) come to rest first.
    QTest::qWait(2500);
    if (!saveScreenshot(*window, parser.value(screenshot), parser.isSet(crop))) {
        say("could not take or write the screenshot");
        return 1;
    }
    say(driver.finished() ? QStringLiteral("done: the round finished")
                          : QStringLiteral("FAILED at: %1").arg(driver.where()));
    return driver.finished() ? 0 : 1;
}
