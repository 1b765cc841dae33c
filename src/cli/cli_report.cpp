#include "cli/cli_report.h"

#include <QGuiApplication>

#include "cli/cli_options.h"
#include "page/certificate.h"
#include "ui/report_pdf.h"

void writeCliReport(const std::string& path, const std::string& markdown, const std::string& sessionId,
                    const Json& certificate) {
    switch (reportFormatOf(path)) {
        case ReportFormat::markdown:
            PdfDownloader::saveReportFile(path, QByteArray::fromStdString(markdown));
            return;
        case ReportFormat::certificate:
            try {
                certificate::writeCertificateFile(path, certificate);
            } catch (const std::runtime_error& error) {
                throw ReportExportError(error.what());
            }
            return;
        case ReportFormat::pdf:
            break;
    }
    // Laying out text needs the GUI application (on the offscreen platform); main makes one when a
    // report is asked for.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw ReportExportError("The PDF export needs a GUI application object");
    ReportPdfInfo info;
    info.sessionId = sessionId;
    PdfDownloader::saveReportFile(path, report_pdf::renderReportPdf(markdown, info));
}
