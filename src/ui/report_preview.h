#pragma once

// The report preview: the markdown rendered (headings, tables, lists, bold) with "Close" and
// "Download PDF", and the export that the download starts.

#include <QDialog>
#include <functional>
#include <string>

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
// viewer could not be started), or "PDF export failed: {error}" with a warning. Answers whether the
// file was written.
bool exportReportForOperator(const std::string& markdown, const ReportPdfInfo& info,
                             const PdfDownloader& downloader, const ReportExportFeedback& feedback);

// A message box over `parent`, for ReportExportFeedback::warn.
std::function<void(const QString&)> messageBoxWarning(QWidget* parent);
