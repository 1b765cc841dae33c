#include "cli/cli_page_host.h"

CliPageHost::CliPageHost(CliOutput& output, ChosenFile hostList, IpUploadDraft draft)
    : _output(output), _hostList(std::move(hostList)), _draft(std::move(draft)) {}

QCoro::Task<std::optional<PageHost::ChosenFile>> CliPageHost::chooseFile(std::vector<std::string>) {
    co_return _hostList;
}

QCoro::Task<std::optional<IpUploadDraft>> CliPageHost::promptIpListUpload() {
    ++_uploadPrompts;
    co_return _draft;
}

QCoro::Task<bool> CliPageHost::openUrl(std::string url) {
    _output.info("Open in a mail client: " + url, Json{{"url", url}});
    co_return false;
}

QCoro::Task<void> CliPageHost::openReportPreview(std::string markdown) {
    _previewedReport = std::move(markdown);
    co_return;
}

void CliPageHost::measureWizardCardAfterFrame(std::function<void(std::optional<double>)> onMeasured) {
    if (onMeasured) onMeasured(std::nullopt);
}

void CliPageHost::consoleLog(const std::string& line) { _output.console(line); }
