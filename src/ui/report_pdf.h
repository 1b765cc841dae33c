#pragma once

// The report as a PDF: a cover page, then the markdown flowing over A4 body pages that each carry a
// header and a numbered footer.

#include <QByteArray>
#include <QDate>
#include <string>

#include "ui/pdf_download_stub.h"

struct ReportPdfInfo {
    std::string sessionId = "N/A";
    QDate today;  // the date on the cover and in the headers; the local date when not set
    std::string publisher = OSTRANE_PUBLISHER;
};

namespace report_pdf {

inline constexpr double pageWidth = 595.28;
inline constexpr double pageHeight = 841.89;
inline constexpr double coverMargin = 60;
inline constexpr double bodyMargin = 40;
inline const char* const runningTitle = "Zarvo - GPU Cluster Validation Report";

// The encoded document. Throws ReportExportError when it cannot be produced.
QByteArray renderReportPdf(const std::string& markdown, const ReportPdfInfo& info);

// Builds the document and saves it through the downloader; returns where it went. Unlike a silent
// export, every failure (building, encoding, writing) is thrown as ReportExportError so the caller can
// log it and tell the operator.
PdfDownloadResult _exportPdf(const std::string& markdown, const ReportPdfInfo& info,
                             const PdfDownloader& downloader);

}  // namespace report_pdf
