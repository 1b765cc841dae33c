// Program entry of the desktop application: the themed application, then the one frameless window,
// 480 x 340 and centred, which the wizard then fits to its steps.

#include <QApplication>
#include <QLocale>
#include <memory>

#include "api/api_provider.h"
#include "api/cloud/cloud_ostrane_api.h"
#include "ui/ostrane_window.h"
#include "ui/theme.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("ostrane");
    QApplication::setApplicationVersion(OSTRANE_VERSION);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    applyTheme(app);

    const std::string cloudBaseUrl = ApiProvider::defaultCloudBaseUrl();
    OstraneWindow window(std::make_unique<CloudOstraneApi>(cloudBaseUrl), cloudBaseUrl);
    window.host().centerWindow();
    window.show();
    window.raise();
    window.activateWindow();
    window.startPage();
    return app.exec();
}
