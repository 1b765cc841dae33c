#pragma once

// The page's surroundings on a terminal: the host list comes from the command line instead of a file
// chooser or the upload dialog, the preview only keeps the report for the front end to write, and
// there is no window to size.

#include <optional>
#include <string>

#include "cli/cli_output.h"
#include "page/page_host.h"

class CliPageHost : public PageHost {
public:
    CliPageHost(CliOutput& output, ChosenFile hostList, IpUploadDraft draft);

    QCoro::Task<std::optional<ChosenFile>> chooseFile(std::vector<std::string> extensions) override;
    QCoro::Task<std::optional<IpUploadDraft>> promptIpListUpload() override;
    // There is no desktop to hand the address to: it is printed, and the launch counts as not done.
    QCoro::Task<bool> openUrl(std::string url) override;
    QCoro::Task<void> openReportPreview(std::string markdown) override;

    void setWindowSize(double, double) override {}
    void setWindowResizable(bool) override {}
    void centerWindow() override {}
    // Nothing is ever laid out, so a wizard error never resizes anything.
    void measureWizardCardAfterFrame(std::function<void(std::optional<double>)> onMeasured) override;
    void consoleLog(const std::string& line) override;

    // The report the page last asked to preview.
    const std::optional<std::string>& previewedReport() const { return _previewedReport; }
    int uploadPrompts() const { return _uploadPrompts; }

private:
    CliOutput& _output;
    ChosenFile _hostList;
    IpUploadDraft _draft;
    std::optional<std::string> _previewedReport;
    int _uploadPrompts = 0;
};
