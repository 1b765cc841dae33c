#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "report_env.h"
#include "ui/pdf_download_stub.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(PdfDownload, PreferredPathIsDownloadsWhenItExistsElseTheTemporaryFolder) {
    ReportFolders folders;
    const std::string inDownloads = (folders.downloads + "/Zarvo_Validation_Report.pdf").toStdString();
    const std::string inTemp = (folders.temp + "/Zarvo_Validation_Report.pdf").toStdString();

    EXPECT_EQ(PdfDownloader::_preferredDownloadPath(), inTemp) << "no Downloads folder";
    {
        QFile file(folders.downloads);  // a file of that name is not a folder
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_EQ(PdfDownloader::_preferredDownloadPath(), inTemp) << "Downloads is a file";
    QFile::remove(folders.downloads);
    folders.makeDownloads();
    EXPECT_EQ(PdfDownloader::_preferredDownloadPath(), inDownloads);
    {
        ScopedEnv emptyHome("HOME", QByteArray());
        EXPECT_EQ(PdfDownloader::_preferredDownloadPath(), inTemp) << "empty HOME";
    }
    ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(PdfDownloader::_preferredDownloadPath(), inTemp) << "no HOME";
}

TEST(PdfDownload, WritesTheBytesReplacesAnEarlierReportAndOpensIt) {
    ReportFolders folders;
    folders.makeDownloads();
    std::vector<std::string> opened;
    const PdfDownloader downloader([&](const std::string& path) {
        opened.push_back(path);
        return true;
    });
    const QString target = folders.downloads + "/Zarvo_Validation_Report.pdf";

    const PdfDownloadResult first = downloader.downloadPdf("%PDF-first");
    const PdfDownloadResult second = downloader.downloadPdf("%PDF-2");

    EXPECT_EQ(first.path, target.toStdString());
    EXPECT_TRUE(second.viewerStarted);
    EXPECT_EQ(readAll(target), "%PDF-2");
    EXPECT_EQ(opened, (std::vector<std::string>{target.toStdString(), target.toStdString()}));
    // Only the finished file: no temporary file left beside it.
    EXPECT_EQ(QDir(folders.downloads).entryList(QDir::Files | QDir::Hidden),
              QStringList{"Zarvo_Validation_Report.pdf"});
}

// The fallback folder is shared with every user: a link planted under the report's name must be
// replaced, never written through into its target.
TEST(PdfDownload, ALinkInTheReportsPlaceIsReplacedNotWrittenThrough) {
    ReportFolders folders;
    const QString victim = folders.temp + "/victim.txt";
    {
        QFile file(victim);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString target = folders.temp + "/Zarvo_Validation_Report.pdf";
    ASSERT_TRUE(QFile::link(victim, target));

    const PdfDownloadResult result = PdfDownloader([](const std::string&) { return true; }).downloadPdf("%PDF-l");

    EXPECT_EQ(result.path, target.toStdString());
    EXPECT_EQ(readAll(victim), "keep me");
    EXPECT_FALSE(QFileInfo(target).isSymLink());
    EXPECT_EQ(readAll(target), "%PDF-l");
}

TEST(PdfDownload, AViewerThatCannotStartStillLeavesTheFile) {
    ReportFolders folders;
    const PdfDownloader downloader([](const std::string&) { return false; });
    const PdfDownloadResult result = downloader.downloadPdf("%PDF-x");
    EXPECT_FALSE(result.viewerStarted);
    EXPECT_EQ(readAll(QString::fromStdString(result.path)), "%PDF-x");
}

TEST(PdfDownload, AFailedWriteIsThrownKeepsTheOldReportAndOpensNothing) {
    ReportFolders folders;
    folders.makeDownloads();
    // A folder in the report's place cannot be replaced by a file.
    const QString target = folders.downloads + "/Zarvo_Validation_Report.pdf";
    ASSERT_TRUE(QDir().mkpath(target + "/keep"));
    bool openerCalled = false;
    const PdfDownloader downloader([&](const std::string&) { return openerCalled = true; });

    try {
        downloader.downloadPdf("%PDF-y");
        FAIL() << "expected ReportExportError";
    } catch (const ReportExportError& error) {
        EXPECT_TRUE(std::string(error.what()).starts_with("Could not write " + target.toStdString() + ": "))
            << error.what();
    }
    EXPECT_FALSE(openerCalled);
    EXPECT_TRUE(QDir(target + "/keep").exists());
    EXPECT_EQ(QDir(folders.downloads).entryList(QDir::Files | QDir::Hidden), QStringList{});
}

TEST(PdfDownload, SavingToANamedPathNeedsAnExistingFolder) {
    ReportFolders folders;
    const QString path = folders.temp + "/out/report.pdf";
    EXPECT_THROW(PdfDownloader::saveReportFile(path.toStdString(), "%PDF-z"), ReportExportError);
    ASSERT_TRUE(QDir().mkpath(folders.temp + "/out"));
    PdfDownloader::saveReportFile(path.toStdString(), "%PDF-z");
    EXPECT_EQ(readAll(path), "%PDF-z");
}
