// The desktop host and the window. The window follows the page state: 480 x 340 at start, the wizard's
// heights, a measured height for errors, then 1400 x 1175 and resizable once the wizard hands over to the
// dashboard.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QLabel>
#include <QTest>
#include <QVariantAnimation>

#include "../page/page_fixture.h"
#include "ui/dashboard/dashboard_view.h"
#include "ui/dashboard_reveal.h"
#include "ui/gui_page_host.h"
#include "ui/ip_upload_dialog.h"
#include "ui/ostrane_window.h"
#include "ui/prototype_page.h"
#include "ui/wizard/wizard_view.h"
#include "ui/wizard_button.h"

using namespace page_testing;

namespace {

class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        auto fake = std::make_unique<FakeOstraneApi>();
        api = fake.get();
        api->clock = &clock;
        window = std::make_unique<OstraneWindow>(std::move(fake), "http://cloud.test", clock);
        window->show();
    }

    PrototypePageState& state() { return window->state(); }
    bool fixedSize() const { return window->minimumSize() == window->maximumSize(); }
    // The measurement of an error card runs once the event loop is back.
    void drawFrame() { QApplication::processEvents(); }

    ManualClock clock;
    FakeOstraneApi* api = nullptr;
    std::unique_ptr<OstraneWindow> window;
};

}  // namespace

TEST_F(WindowTest, WizardSizesThenTheDashboardSize) {
    EXPECT_EQ(window->size(), QSize(480, 340));
    EXPECT_TRUE(fixedSize());
    EXPECT_FALSE(window->isResizable());
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(window->testAttribute(Qt::WA_TranslucentBackground));

    window->startPage();
    EXPECT_EQ(window->size(), QSize(480, 390));
    state()._toggleSshSettings();
    EXPECT_EQ(window->size(), QSize(480, 578));
    state()._ipUploadDraft = IpUploadDraft{"nodes.txt", 1, {"10.0.0.1"}};
    state()._resizeWizardWindow();
    EXPECT_EQ(window->size(), QSize(480, 650));
    state()._toggleSshSettings();
    EXPECT_EQ(window->size(), QSize(480, 462));
    EXPECT_TRUE(fixedSize());

    state()._wizardUploadIp();
    clock.advance(Ms(400));
    ASSERT_EQ(state()._wizardStep, 1);
    EXPECT_EQ(window->size(), QSize(480, 345));

    // An error has no preset: the window takes the card's height plus 40, within 200..800.
    api->deployAnswer = []() -> Json {
        throw std::runtime_error("ssh: connect to host 10.0.0.1 port 22: timed out");
    };
    state()._wizardRunDeploy();
    drawFrame();
    const std::optional<double> card = window->page()->measureWizardCard();
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(window->height(), qRound(std::clamp(*card + 40, 200.0, 800.0)));
    EXPECT_NE(window->height(), 345);
    EXPECT_EQ(window->width(), 480);

    // The card measures all its lines, not the part the window shows: a long list reaches the 800 cap.
    api->deployAnswer = [] {
        Json nodes = Json::array();
        for (int i = 1; i <= 60; ++i)
            nodes.push_back(Json{{"hostname", "10.0.1." + std::to_string(i)}, {"deployed", false}});
        return nodesResult(false, nodes);
    };
    state()._wizardRunDeploy();
    drawFrame();
    EXPECT_EQ(window->size(), QSize(480, 800));

    api->deployAnswer = [] {
        return nodesResult(true, Json::array({Json{{"hostname", "10.0.0.1"}, {"deployed", true}}}));
    };
    state()._wizardRunDeploy();
    clock.advance(Ms(400));  // deploy -> Start, whose start and discovery answer at once
    ASSERT_EQ(state()._wizardStep, 2);
    EXPECT_EQ(window->size(), QSize(480, 345));
    clock.advance(Ms(600));

    ASSERT_TRUE(state()._dashTransitionStarted);
    EXPECT_EQ(window->size(), QSize(1400, 1175));
    EXPECT_TRUE(window->isResizable());
    EXPECT_FALSE(fixedSize());
    ASSERT_NE(window->page()->dashboardArea(), nullptr);
    EXPECT_EQ(window->page()->dashboardArea()->revealValue(), 0.0);
    DashboardView* dashboard = window->page()->dashboardArea()->dashboard();
    ASSERT_NE(dashboard, nullptr);
    EXPECT_EQ(dashboard->revealValue(), 0.0);
    QApplication::processEvents();
    EXPECT_EQ(window->page()->wizard(), nullptr);
    // The wizard's window rules no longer apply.
    state()._resizeWizardWindow();
    EXPECT_EQ(window->size(), QSize(1400, 1175));

    state()._wizardToDashCtrl->setCurrentTime(state()._wizardToDashCtrl->duration());
    EXPECT_FALSE(state()._showWizard);
    EXPECT_EQ(window->page()->dashboardArea()->revealValue(), 1.0);
    EXPECT_EQ(dashboard->revealValue(), 1.0);
    window->resize(1000, 700);
    EXPECT_EQ(window->size(), QSize(1000, 700));
}

TEST_F(WindowTest, UploadDialogNeedsAFileAndClosesWithTheDraftOrNothing) {
    window->startPage();
    std::optional<std::optional<IpUploadDraft>> answer;
    auto ask = [&]() -> QCoro::Task<void> { answer = co_await window->host().promptIpListUpload(); };
    auto asking = ask();

    auto* dialog = window->findChild<IpUploadDialog*>("ipUploadDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->geometry(), window->rect());
    EXPECT_EQ(dialog->findChild<QWidget*>("ipUploadCard")->width(), IpUploadDialog::cardWidth);

    QTest::mouseClick(dialog->findChild<WizardButton*>("uploadButton"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(answer.has_value());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->findChild<QLabel*>("errorLine")->text(), "Please choose a file first.");

    dialog->state().draft = IpUploadDraft{"nodes.txt", 2, {"10.0.0.1", "10.0.0.2"}};
    QTest::mouseClick(dialog->findChild<WizardButton*>("uploadButton"), Qt::LeftButton);
    QApplication::processEvents();  // the awaiting side resumes from the event loop
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->ips, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

    answer.reset();
    auto askAgain = ask();
    QApplication::processEvents();
    auto dialogs = window->findChildren<IpUploadDialog*>("ipUploadDialog");
    IpUploadDialog* second = nullptr;
    for (auto* d : dialogs)
        if (d->isVisible()) second = d;
    ASSERT_NE(second, nullptr);
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(second, &escape);
    QApplication::processEvents();
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
}

namespace {

// Stands in for the desktop's mail client.
class MailClient : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

}  // namespace

TEST(GuiPageHost, HandsTheEncodedMailtoAddressToTheDesktopUnchanged) {
    QWidget window;
    GuiPageHost host(&window);
    MailClient client;
    QDesktopServices::setUrlHandler("mailto", &client, "open");
    const std::string url =
        "mailto:support@zarvo.ai?subject=Support%20Request%20%E2%80%94%20Session%20sess-1&body=Round%3A%201%"
        "0A";
    bool launched = false;
    auto open = [&]() -> QCoro::Task<void> { launched = co_await host.openUrl(url); };
    auto opening = open();
    QDesktopServices::unsetUrlHandler("mailto");
    EXPECT_TRUE(launched);
    ASSERT_EQ(client.opened.size(), 1);
    EXPECT_EQ(client.opened.first().toEncoded().toStdString(), url);
}

#include "window_test.moc"
