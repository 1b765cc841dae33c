#pragma once

// Everything interactive the workflow needs from its surroundings. The GUI implements it with
// widgets and the window; ostrane-cli and the tests implement it without any.

#include <QByteArray>
#include <QCoroTask>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "page/ip_list_file.h"

class PageHost {
public:
    struct ChosenFile {
        std::string name;  // the file's name; a folder part is ignored
        QByteArray contents;
    };

    virtual ~PageHost() = default;

    // The native file chooser: one file with one of the extensions, contents loaded; none when the
    // operator cancels.
    virtual QCoro::Task<std::optional<ChosenFile>> chooseFile(std::vector<std::string> extensions) = 0;

    // The dashboard's modal upload dialog (IpUploadDialogState holds its logic); none when cancelled.
    virtual QCoro::Task<std::optional<IpUploadDraft>> promptIpListUpload() = 0;

    // Hands a URL (a "mailto:" address) to the desktop; completes when the launch was attempted.
    virtual QCoro::Task<bool> openUrl(std::string url) = 0;

    // The report preview with its PDF export; completes when the preview is closed.
    virtual QCoro::Task<void> openReportPreview(std::string markdown) = 0;

    // The one window.
    virtual void setWindowSize(double width, double height) = 0;
    virtual void setWindowResizable(bool resizable) = 0;
    virtual void centerWindow() = 0;
    // After the next frame has been drawn, calls back with the rendered height of the wizard card,
    // or none when the card has not been laid out.
    virtual void measureWizardCardAfterFrame(std::function<void(std::optional<double>)> onMeasured) = 0;

    // The developers' diagnostic console (not the operator's event log).
    virtual void consoleLog(const std::string& line);
};
