#include "ui/pdf_download_stub.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryFile>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read, not set and restored: umask() is process-wide, and other threads may be creating files.
mode_t currentUmask() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
            bool ok = false;
            const uint mask = line.startsWith("Umask:") ? line.mid(6).trimmed().toUInt(&ok, 8) : 0;
            if (ok) return static_cast<mode_t>(mask);
        }
    }
    return 022;
}

}  // namespace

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
    // Written beside the target under a temporary name and renamed only once all is written, so a failed
    // save never leaves a half-written report under the final name. The rename replaces whatever has
    // that name, a link included: a link planted in a shared folder such as /tmp is never written through
    // (QSaveFile would follow it).
    const QString target = QString::fromStdString(path);
    const QFileInfo info(target);
    QTemporaryFile file(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    const auto fail = [&](const QString& reason) {
        throw ReportExportError("Could not write " + path + ": " + reason.toStdString());
    };
    if (!file.open()) fail(file.errorString());
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0)
        fail(file.errorString());
    // As any new file of the user's: readable by others unless the umask says otherwise.
    if (::fchmod(file.handle(), 0666 & ~currentUmask()) != 0) fail(QString::fromLocal8Bit(std::strerror(errno)));
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        fail(QString::fromLocal8Bit(std::strerror(errno)));
    file.setAutoRemove(false);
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
