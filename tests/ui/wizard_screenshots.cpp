// Renders the application window at chosen moments of a scripted session into PNG files, with the
// offscreen platform and the facade double of the page tests:
//   ostrane-screenshots OUTPUT_DIR [NAME...]
// Each shot is one entry of `shots` below: a name (the file is NAME.png) and a function that brings
// the window to the moment to show. Shots run in order on one window, so a later shot continues the
// session of the one before it.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QThread>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "../page/page_fixture.h"
#include "ui/ostrane_window.h"
#include "ui/theme.h"

using namespace page_testing;

namespace {

struct Session {
    ManualClock clock;
    FakeOstraneApi* api = nullptr;
    std::unique_ptr<OstraneWindow> window;
};

// Lets animations (step swap, spinners) run in real time and the window lay out.
void settle(int ms = 500) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

void type(OstraneWindow& window, const char* field, const QString& text) {
    if (auto* edit = window.findChild<QLineEdit*>(field)) edit->setText(text);
}

const std::vector<std::string> nodes{"10.0.0.11", "10.0.0.12", "10.0.0.13", "gpu-b.lab"};

void scriptSession(FakeOstraneApi& api) {
    api.testNodesAnswer = [](int) {
        Json list = Json::array();
        for (const auto& node : nodes) list.push_back(reachable(node));
        return nodesResult(true, list);
    };
    api.deployAnswer = [] {
        Json list = Json::array();
        for (std::size_t i = 0; i < nodes.size(); ++i)
            list.push_back(Json{{"hostname", nodes[i]}, {"deployed", true}, {"skipped", i == 1}});
        return nodesResult(true, list);
    };
    api.startAnswer = [] {
        Json list = Json::array();
        for (std::size_t i = 0; i < nodes.size(); ++i)
            list.push_back(Json{{"hostname", nodes[i]}, {"started", true}, {"already_running", i == 2}});
        return nodesResult(true, list);
    };
}

// The host-list step with a chosen list and the SSH settings open.
void hostListStep(Session& s) {
    s.window->state()._ipUploadDraft =
        IpUploadDraft{"cluster-nodes.txt", static_cast<int>(nodes.size()), nodes};
    s.window->state()._toggleSshSettings();
    type(*s.window, "sshUserField", "ubuntu");
    type(*s.window, "sshPortField", "22");
    type(*s.window, "sshIdentityField", "~/.ssh/id_ed25519");
}

// The deploy step right after a successful deploy, before it moves on.
void deployStep(Session& s) {
    s.window->state()._wizardUploadIp();
    s.clock.advance(Ms(400));
    settle();
    s.window->state()._wizardRunDeploy();
}

// The start step while it discovers the workers (the discovery is left unanswered).
void startStep(Session& s) { s.clock.advance(Ms(400)); }

const std::vector<std::pair<std::string, std::function<void(Session&)>>> shots{
    {"wizard-1", hostListStep},
    {"wizard-2", deployStep},
    {"wizard-3", startStep},
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_SCALE_FACTOR")) qputenv("QT_SCALE_FACTOR", "2");
    QApplication app(argc, argv);
    applyTheme(app);
    if (argc < 2) {
        std::cerr << "usage: ostrane-screenshots OUTPUT_DIR [NAME...]\n";
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QDir().mkpath(out.path());
    std::vector<std::string> wanted(argv + 2, argv + argc);

    Session session;
    auto api = std::make_unique<FakeOstraneApi>();
    session.api = api.get();
    api->clock = &session.clock;
    scriptSession(*api);
    session.window = std::make_unique<OstraneWindow>(std::move(api), "http://cloud.test", session.clock);
    session.window->show();
    session.window->startPage();
    settle();

    int failures = 0;
    for (const auto& [name, bringTo] : shots) {
        bringTo(session);
        settle();
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        const QString path = out.filePath(QString::fromStdString(name) + ".png");
        if (session.window->grab().save(path)) {
            std::cout << path.toStdString() << "\n";
        } else {
            std::cerr << "could not write " << path.toStdString() << "\n";
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
