#include "cli/cli_report.h"

#include <QGuiApplication>

#include "cli/cli_options.h"
#include "ui/report_pdf.h"

void writeCliReport(const std::string& path, const std::string& markdown, const std::string& sessionId) {
    if (reportIsMarkdown(path)) {
        PdfDownloader::saveReportFile(path, QByteArray::fromStdString(markdown));
        return;
    }
    // Laying out text needs the GUI application (on the offscreen platform); main makes one when a
    // report is asked for.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw ReportExportError("The PDF export needs a GUI application object");
    ReportPdfInfo info;
    info.sessionId = sessionId;
    PdfDownloader::saveReportFile(path, report_pdf::renderReportPdf(markdown, info));
}
