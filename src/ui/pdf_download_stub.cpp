#include "ui/pdf_download_stub.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

PdfDownloader::PdfDownloader(Opener opener) : _opener(std::move(opener)) {}

std::string PdfDownloader::_preferredDownloadPath() {
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty()) {
        const QString downloads = home + QStringLiteral("/Downloads");
        // QFileInfo reports a failed check as "does not exist"; it never throws.
        if (QFileInfo(downloads).isDir()) return (downloads + u'/' + QLatin1String(fileName)).toStdString();
    }
    return (QDir::tempPath() + u'/' + QLatin1String(fileName)).toStdString();
}

void PdfDownloader::saveReportFile(const std::string& path, const QByteArray& bytes) {
    // QSaveFile writes beside the target under a temporary name and renames it only once all is written,
    // so a failed save never leaves a half-written report under the final name.
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw ReportExportError("Could not write " + path + ": " + reason.toStdString());
    }
}

PdfDownloadResult PdfDownloader::downloadPdf(const QByteArray& bytes) const {
    PdfDownloadResult result;
    result.path = _preferredDownloadPath();
    saveReportFile(result.path, bytes);
    result.viewerStarted = _opener && _opener(result.path);
    return result;
}

bool PdfDownloader::startXdgOpen(const std::string& path) {
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(path)});
}
