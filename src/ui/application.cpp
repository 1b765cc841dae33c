#include "ui/application.h"

#include <QApplication>
#include <QDebug>
#include <QLocale>

#include "api/api_provider.h"
#include "api/asset_folders.h"
#include "api/cloud/cloud_ostrane_api.h"
#include "core/version.h"
#include "ui/ostrane_window.h"
#include "ui/theme.h"

void prepareApplication(QApplication& app) {
    QApplication::setApplicationName("ostrane");
    QApplication::setApplicationVersion(QString::fromStdString(ostraneVersionText()));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    applyTheme(app);
}

std::unique_ptr<OstraneWindow> openApplicationWindow() {
    qInfo().noquote() << QString::fromStdString("[assets] " + applicationAssetFolders().describe());
    const std::string cloudBaseUrl = ApiProvider::defaultCloudBaseUrl();
    auto window =
        std::make_unique<OstraneWindow>(std::make_unique<CloudOstraneApi>(cloudBaseUrl), cloudBaseUrl);
    window->host().centerWindow();
    window->show();
    window->raise();
    window->activateWindow();
    window->startPage();
    return window;
}
