#include "ui/report_preview.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/errors.h"
#include "page/certificate.h"

namespace {

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet("background: #E0E0E0; border: none;");
    return line;
}

// Tells the operator why a save failed: a log line and, where there is a window, a warning.
void tellFailure(const ReportExportFeedback& feedback, const std::string& logPrefix,
                 const std::string& warning) {
    const std::string error = errorText(std::current_exception());
    if (feedback.log) feedback.log(logPrefix + error);
    if (feedback.warn) feedback.warn(QString::fromStdString(warning + "\n\n" + error));
}

}  // namespace

ReportPreviewDialog::ReportPreviewDialog(const QString& markdown, QWidget* parent) : QDialog(parent) {
    setObjectName("reportPreview");
    setWindowTitle("Validation Report");
    setMaximumSize(maxWidth, maxHeight);
    resize(maxWidth, maxHeight);
    setStyleSheet(
        "#reportPreview { background: white; border-radius: 12px; }"
        "QTextBrowser { border: none; background: white; }");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(16, 12, 8, 12);
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(20, 20));
    auto* title = new QLabel("Validation Report", this);
    title->setStyleSheet("font-weight: 600; font-size: 16px;");
    auto* closeIcon = new QToolButton(this);
    closeIcon->setObjectName("closeIcon");
    closeIcon->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    closeIcon->setAutoRaise(true);
    connect(closeIcon, &QToolButton::clicked, this, &QDialog::reject);
    titleRow->addWidget(icon);
    titleRow->addWidget(title, 1);
    titleRow->addWidget(closeIcon);
    layout->addLayout(titleRow);
    layout->addWidget(divider(this));

    _view = new QTextBrowser(this);
    _view->setObjectName("reportView");
    _view->setOpenLinks(false);
    _view->document()->setDocumentMargin(16);
    _view->setMarkdown(markdown);
    layout->addWidget(_view, 1);
    layout->addWidget(divider(this));

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 12, 16, 12);
    buttons->addStretch(1);
    auto* close = new QPushButton("Close", this);
    close->setObjectName("closeButton");
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    auto* download =
        new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton), "Download PDF", this);
    download->setObjectName("downloadPdfButton");
    download->setDefault(true);
    connect(download, &QPushButton::clicked, this, [this] {
        // Close first, then export: the operator is not left looking at a dialog that seems stuck.
        accept();
        emit downloadRequested();
    });
    buttons->addWidget(close);
    buttons->addWidget(download);
    layout->addLayout(buttons);
}

bool exportReportForOperator(const std::string& markdown, const ReportPdfInfo& info,
                             const PdfDownloader& downloader, const ReportExportFeedback& feedback,
                             const std::optional<Json>& certificate) {
    PdfDownloadResult result;
    try {
        result = report_pdf::_exportPdf(markdown, info, downloader);
        if (feedback.log) {
            feedback.log("Report saved to " + result.path + ".");
            if (!result.viewerStarted) feedback.log("  Could not open a PDF viewer; open the file yourself.");
        }
    } catch (...) {
        tellFailure(feedback, "PDF export failed: ", "The report could not be saved as PDF.");
        return false;
    }
    if (!certificate) return true;
    const std::string path = certificate::pathBeside(result.path);
    try {
        certificate::writeCertificateFile(path, *certificate);
        if (feedback.log) feedback.log("Certificate saved to " + path + ".");
    } catch (...) {
        tellFailure(feedback, "Certificate export failed: ", "The certificate could not be saved.");
    }
    return true;
}

std::function<void(const QString&)> messageBoxWarning(QWidget* parent) {
    QPointer<QWidget> guarded(parent);
    return [guarded](const QString& message) { QMessageBox::warning(guarded, "Report not saved", message); };
}
