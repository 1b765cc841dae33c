// Program entry of the desktop application: the themed application, then the one frameless window,
// 480 x 340 and centred, which the wizard then fits to its steps.

#include <QApplication>

#include "ui/application.h"
#include "ui/ostrane_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    prepareApplication(app);
    const std::unique_ptr<OstraneWindow> window = openApplicationWindow();
    return app.exec();
}
