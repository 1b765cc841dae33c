#pragma once

// The report preview: the markdown rendered (headings, tables, lists, bold) with "Close" and
// "Download PDF", and the export that the download starts.

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "ui/report_pdf.h"

class QTextBrowser;

class ReportPreviewDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr int maxWidth = 720;
    static constexpr int maxHeight = 600;

    explicit ReportPreviewDialog(const QString& markdown, QWidget* parent = nullptr);

    QTextBrowser* view() const { return _view; }

signals:
    // "Download PDF": emitted after the dialog has closed.
    void downloadRequested();

private:
    QTextBrowser* _view = nullptr;
};

// Lines for the event log and a warning for the operator; the GUI shows a message box, tests record.
struct ReportExportFeedback {
    std::function<void(const std::string& line)> log;
    std::function<void(const QString& message)> warn;
};

// Exports the PDF and tells the operator how it went: "Report saved to {path}." (plus a line when the
// viewer could not be started), or "PDF export failed: {error}" with a warning. With a certificate,
// it goes beside the PDF under the same name ending in ".json" ("Certificate saved to {path}.", or
// "Certificate export failed: {error}" with a warning). Answers whether the PDF was written.
bool exportReportForOperator(const std::string& markdown, const ReportPdfInfo& info,
                             const PdfDownloader& downloader, const ReportExportFeedback& feedback,
                             const std::optional<Json>& certificate = std::nullopt);

// A message box over `parent`, for ReportExportFeedback::warn.
std::function<void(const QString&)> messageBoxWarning(QWidget* parent);
