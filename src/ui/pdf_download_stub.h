#pragma once

// Placing the saved report and opening it in the desktop's viewer.

#include <QByteArray>
#include <functional>
#include <stdexcept>
#include <string>

// The report could not be built, encoded or written; the text says which and why.
class ReportExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PdfDownloadResult {
    std::string path;
    bool viewerStarted = false;  // whether the viewer could be started; the file is there either way
};

class PdfDownloader {
public:
    // Starts the viewer on a path without waiting for it; answers whether it could be started.
    using Opener = std::function<bool(const std::string& path)>;

    static constexpr const char* fileName = "Zarvo_Validation_Report.pdf";

    explicit PdfDownloader(Opener opener = startXdgOpen);

    // HOME/Downloads/Zarvo_Validation_Report.pdf when that folder exists, else the same name in the
    // temporary folder. Never throws.
    static std::string _preferredDownloadPath();

    // Writes the bytes to the preferred path under a temporary name, renames it over any earlier
    // report, then starts the viewer. Throws ReportExportError when the file could not be written.
    PdfDownloadResult downloadPdf(const QByteArray& bytes) const;

    // Writes the bytes to exactly this path the same way (temporary name, then rename); for callers
    // that name the file themselves, such as the command-line front end. Throws ReportExportError.
    static void saveReportFile(const std::string& path, const QByteArray& bytes);

    // "xdg-open {path}", detached.
    static bool startXdgOpen(const std::string& path);

private:
    Opener _opener;
};
