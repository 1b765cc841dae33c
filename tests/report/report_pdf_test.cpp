#include "ui/report_pdf.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include "page/local_report.h"
#include "report_env.h"

namespace {

const QDate reportDay(2026, 3, 7);

// A local report with both of its tables, its bullets, plus a long numbered checklist, so the body
// runs over several pages.
std::string longReport() {
    LocalReportInputs inputs;
    inputs.sessionId = "sess-pdf-7";
    inputs.fp16Tflops = 989.4;
    inputs.hbmBandwidthGbps = 3352;
    inputs.gpuMemoryGb = 80;
    inputs.interconnectBwGbps = 900;
    inputs.ncclBwGbps = 412.5;
    inputs.tdpWatts = 700;
    inputs.today = reportDay;
    inputs.issues = {
        {"ISS-stress.gemm-gpu-node-01",
         "validation",
         "GEMM throughput below 80 %",
         {"gpu-node-01", "gpu-node-02"},
         {}},
        {"ISS-burn_in.allreduce-gpu-node-03", "validation", "Allreduce timed out", {"gpu-node-03"}, {}},
    };
    std::string markdown = local_report::_buildLocalReportMarkdown(inputs);
    markdown += "\n## 7. Operator Checklist\n\n";
    for (int i = 1; i <= 70; ++i) {
        markdown += std::to_string(i) + ". Verify **item " + std::to_string(i) +
                    "** of the rollout checklist on every node and record the outcome in the change log.\n";
        if (i % 10 == 0) markdown += "\nA paragraph between groups with a **bold** word.\n\n";
    }
    return markdown;
}

QString pdfToText(const QString& path) {
    QProcess process;
    process.start("pdftotext", {"-layout", path, "-"});
    if (!process.waitForFinished(30000) || process.exitCode() != 0) return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

QString oneLine(QString text) { return text.replace(QRegularExpression("\\s+"), " ").trimmed(); }

QStringList nonEmptyLines(const QString& page) {
    QStringList lines;
    for (const QString& line : page.split('\n'))
        if (!line.trimmed().isEmpty()) lines << line;
    return lines;
}

class ReportPdfExport : public ::testing::Test {
protected:
    void SetUp() override {
        folders.makeDownloads();
        ReportPdfInfo info;
        info.sessionId = "sess-pdf-7";
        info.today = reportDay;
        info.publisher = "Example Publishing GmbH";
        const PdfDownloader downloader([this](const std::string& path) {
            opened.push_back(path);
            return true;
        });
        result = report_pdf::_exportPdf(longReport(), info, downloader);
        if (const QByteArray keep = qgetenv("OSTRANE_KEEP_REPORT_PDF"); !keep.isEmpty()) {
            QFile::remove(QString::fromUtf8(keep));
            QFile::copy(QString::fromStdString(result.path), QString::fromUtf8(keep));
        }
        pages = pdfToText(QString::fromStdString(result.path)).split('\f');
        while (!pages.isEmpty() && pages.last().trimmed().isEmpty()) pages.removeLast();
    }

    ReportFolders folders;
    std::vector<std::string> opened;
    PdfDownloadResult result;
    QStringList pages;
};

}  // namespace

TEST_F(ReportPdfExport, SavesToDownloadsAndOpensTheFile) {
    EXPECT_EQ(result.path, (folders.downloads + "/Zarvo_Validation_Report.pdf").toStdString());
    EXPECT_EQ(opened, std::vector<std::string>{result.path});
    QFile file(QString::fromStdString(result.path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.read(5) == "%PDF-");
}

TEST_F(ReportPdfExport, CoverCarriesTitleSessionDateAndPublisher) {
    ASSERT_GE(pages.size(), 4) << "cover and at least three body pages";
    const QString cover = oneLine(pages[0]);
    for (const char* text :
         {"GPU Cluster", "Performance & Validation Report", "Session: sess-pdf-7",
          "Report Generated: 2026-03-07", "CONFIDENTIAL", "Prepared by Zarvo", "Example Publishing GmbH"}) {
        EXPECT_TRUE(cover.contains(text)) << text << "\n" << cover.toStdString();
    }
    EXPECT_FALSE(cover.contains("Page 1")) << "the cover has no footer";
    EXPECT_FALSE(cover.contains("Zarvo - GPU Cluster Validation Report"));
}

TEST_F(ReportPdfExport, EveryBodyPageHasHeaderAndNumberedFooter) {
    ASSERT_GE(pages.size(), 4);
    for (int i = 1; i < pages.size(); ++i) {
        const QStringList lines = nonEmptyLines(pages[i]);
        ASSERT_GE(lines.size(), 3) << "page " << i + 1;
        const QString header = oneLine(lines.first());
        const QString footer = oneLine(lines.last());
        EXPECT_EQ(header, "Zarvo - GPU Cluster Validation Report 2026-03-07") << "page " << i + 1;
        EXPECT_EQ(footer, QString("Zarvo - GPU Cluster Validation Report Page %1").arg(i + 1))
            << "page " << i + 1;
    }
    EXPECT_TRUE(oneLine(nonEmptyLines(pages[1]).last()).endsWith("Page 2"));
}

TEST_F(ReportPdfExport, BodyShowsTablesListsAndBoldTextButNotTheTitleLine) {
    ASSERT_GE(pages.size(), 4);
    const QString body = pages.mid(1).join('\n');
    const QString flat = oneLine(body);
    // Table cells, one row to a line.
    static const QRegularExpression header("Metric\\s+Value\\s+Unit\\s+Status");
    static const QRegularExpression fp16Row("FP16 Compute\\s+989\\.4\\s+TFLOPS\\s+FAILED");
    static const QRegularExpression tdpRow("TDP\\s+700\\.0\\s+W\\s+FAILED");
    static const QRegularExpression issueRow(
        "GEMM throughput below 80 %\\s+gpu-node-01, gpu-node-02\\s+High");
    static const QRegularExpression secondIssue("Allreduce timed out\\s+gpu-node-03\\s+High");
    for (const QRegularExpression* row : {&header, &fp16Row, &tdpRow, &issueRow, &secondIssue})
        EXPECT_TRUE(body.contains(*row)) << row->pattern().toStdString();
    // Bullets and numbered items lose their asterisks; headings keep their numbers.
    EXPECT_TRUE(flat.contains("- FP16 TFLOPS: 989.4 TFLOPS"));
    EXPECT_TRUE(flat.contains("1. Verify item 1 of the rollout checklist"));
    EXPECT_TRUE(flat.contains("70. Verify item 70 of the rollout checklist"));
    EXPECT_TRUE(flat.contains("Overall validation status: FAILED."));
    EXPECT_TRUE(flat.contains("5.1 Issues Found"));
    EXPECT_TRUE(flat.contains("*Report generated locally.*")) << "the italic line keeps its asterisks";
    EXPECT_FALSE(flat.contains("**"));
    // The title line is on the cover only.
    EXPECT_FALSE(flat.contains("# GPU Cluster"));
    EXPECT_FALSE(flat.contains("GPU Cluster Performance & Validation Report"));
}

TEST(ReportPdf, AnEmptyReportStillHasCoverAndOneBodyPage) {
    const QByteArray bytes = report_pdf::renderReportPdf("", ReportPdfInfo{});
    EXPECT_TRUE(bytes.startsWith("%PDF-"));
    QTemporaryDir dir;
    QFile file(dir.filePath("empty.pdf"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    QStringList pages = pdfToText(file.fileName()).split('\f');
    pages.removeLast();  // after the last page's form feed
    ASSERT_EQ(pages.size(), 2);
    EXPECT_EQ(oneLine(pages[1]), "Zarvo - GPU Cluster Validation Report " +
                                     QDate::currentDate().toString(Qt::ISODate) +
                                     " Zarvo - GPU Cluster Validation Report Page 2");
}
