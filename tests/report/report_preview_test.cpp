#include "ui/report_preview.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>

#include "report_env.h"

namespace {

const QString markdown =
    "# GPU Cluster Performance & Validation Report\n\n"
    "Overall validation status: **PASSED**.\n\n"
    "| Metric | Value |\n|--------|-------|\n| TDP | 700.0 |\n\n"
    "- **TDP:** 700.0 W\n";

int tableCount(QTextDocument* document) {
    int tables = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QTextCursor cursor(block);
        if (auto* table = cursor.currentTable();
            table && table->cellAt(cursor).row() == 0 && table->cellAt(cursor).column() == 0)
            ++tables;
    }
    return tables;
}

}  // namespace

TEST(ReportPreview, RendersTheMarkdownAndDownloadClosesBeforeItAsksForThePdf) {
    ReportPreviewDialog dialog(markdown);
    dialog.show();
    QTextDocument* document = dialog.view()->document();
    EXPECT_EQ(document->firstBlock().text(), "GPU Cluster Performance & Validation Report");
    EXPECT_EQ(document->firstBlock().blockFormat().headingLevel(), 1);
    EXPECT_EQ(tableCount(document), 1);
    EXPECT_FALSE(document->toPlainText().contains("**"));
    EXPECT_LE(dialog.width(), ReportPreviewDialog::maxWidth);
    EXPECT_LE(dialog.height(), ReportPreviewDialog::maxHeight);

    bool visibleWhenAsked = true;
    QObject::connect(&dialog, &ReportPreviewDialog::downloadRequested,
                     [&] { visibleWhenAsked = dialog.isVisible(); });
    QSignalSpy requested(&dialog, &ReportPreviewDialog::downloadRequested);
    QTest::mouseClick(dialog.findChild<QPushButton*>("downloadPdfButton"), Qt::LeftButton);
    EXPECT_EQ(requested.count(), 1);
    EXPECT_FALSE(visibleWhenAsked);
}

TEST(ReportPreview, CloseAsksForNothing) {
    ReportPreviewDialog dialog(markdown);
    dialog.show();
    QSignalSpy requested(&dialog, &ReportPreviewDialog::downloadRequested);
    QTest::mouseClick(dialog.findChild<QPushButton*>("closeButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(requested.count(), 0);
}

TEST(ReportPreview, TheOperatorHearsWhereTheReportWentOrWhyItFailed) {
    ReportFolders folders;
    folders.makeDownloads();
    std::vector<std::string> log;
    std::vector<QString> warnings;
    const ReportExportFeedback feedback{[&](const std::string& line) { log.push_back(line); },
                                        [&](const QString& message) { warnings.push_back(message); }};
    const std::string target = (folders.downloads + "/Zarvo_Validation_Report.pdf").toStdString();

    EXPECT_TRUE(exportReportForOperator(markdown.toStdString(), {},
                                        PdfDownloader([](auto&) { return false; }), feedback));
    EXPECT_EQ(log, (std::vector<std::string>{"Report saved to " + target + ".",
                                             "  Could not open a PDF viewer; open the file yourself."}));
    EXPECT_TRUE(warnings.empty());

    log.clear();
    QFile::remove(QString::fromStdString(target));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(target)));  // a folder where the file should go
    EXPECT_FALSE(exportReportForOperator(markdown.toStdString(), {},
                                         PdfDownloader([](auto&) { return true; }), feedback));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("PDF export failed: Could not write " + target + ": ")) << log[0];
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].startsWith("The report could not be saved as PDF."));
}

TEST(ReportPreview, TheCertificateGoesBesideThePdf) {
    ReportFolders folders;
    folders.makeDownloads();
    std::vector<std::string> log;
    std::vector<QString> warnings;
    const ReportExportFeedback feedback{[&](const std::string& line) { log.push_back(line); },
                                        [&](const QString& message) { warnings.push_back(message); }};
    const std::string pdf = (folders.downloads + "/Zarvo_Validation_Report.pdf").toStdString();
    const std::string json = (folders.downloads + "/Zarvo_Validation_Report.json").toStdString();
    const Json certificate{{"format", "ostrane-certificate"}, {"verdict", "PASSED"}};

    EXPECT_TRUE(exportReportForOperator(markdown.toStdString(), {}, PdfDownloader([](auto&) { return true; }),
                                        feedback, certificate));
    EXPECT_EQ(log, (std::vector<std::string>{"Report saved to " + pdf + ".",
                                             "Certificate saved to " + json + "."}));
    QFile file(QString::fromStdString(json));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(file.readAll().toStdString()), certificate);
    file.close();

    // A certificate that cannot be written is told, and the PDF stays.
    log.clear();
    QFile::remove(QString::fromStdString(json));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(json)));
    EXPECT_TRUE(exportReportForOperator(markdown.toStdString(), {}, PdfDownloader([](auto&) { return true; }),
                                        feedback, certificate));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("Certificate export failed: cannot write " + json)) << log[1];
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].startsWith("The certificate could not be saved."));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(pdf)));
}
