#include "ui/report_pdf_content.h"

#include <gtest/gtest.h>

#include <QStringList>

using namespace report_pdf;

namespace {

QString runs(const RichParagraph& paragraph) {
    QStringList parts;
    for (const TextRun& run : paragraph.runs) parts << (run.bold ? "B[" : "P[") + run.text + "]";
    return parts.join("");
}

// One readable line per element, so a whole body compares as a list.
std::vector<std::string> describe(const std::vector<ContentElement>& elements) {
    std::vector<std::string> out;
    for (const ContentElement& element : elements) {
        QString line;
        if (const auto* gap = std::get_if<GapElement>(&element)) {
            line = QString("gap %1").arg(gap->height);
        } else if (const auto* heading = std::get_if<HeadingElement>(&element)) {
            line = QString("heading %1%2 %3")
                       .arg(heading->fontSize)
                       .arg(heading->ruled ? " ruled" : "", heading->text);
        } else if (const auto* paragraph = std::get_if<ParagraphElement>(&element)) {
            line = QString("paragraph %1/%2 %3")
                       .arg(paragraph->above)
                       .arg(paragraph->below)
                       .arg(runs(paragraph->paragraph));
        } else if (const auto* item = std::get_if<ListItemElement>(&element)) {
            line = QString("item '%1'%2%3 %4")
                       .arg(item->marker, item->markerBold ? " bold" : "",
                            item->markerWidth ? QString(" w%1").arg(*item->markerWidth) : QString(),
                            runs(item->text));
        } else if (std::holds_alternative<DividerElement>(element)) {
            line = "divider";
        } else if (const auto* table = std::get_if<TableElement>(&element)) {
            QStringList rows;
            for (const auto& row : table->rows) {
                QStringList cells(row.begin(), row.end());
                rows << cells.join(",");
            }
            line = QString("table%1 %2").arg(table->hasHeader ? " header" : "", rows.join(" / "));
        }
        out.push_back(line.toStdString());
    }
    return out;
}

}  // namespace

TEST(ReportPdfContent, RichTextSplitsIntoPlainAndBoldRuns) {
    const std::vector<std::pair<QString, QString>> cases{
        {"Overall validation status: **PASSED**.", "P[Overall validation status: ]B[PASSED]P[.]"},
        {"**a** and **b**", "B[a]P[ and ]B[b]"},
        {"no bold here", "P[no bold here]"},
        {"** lonely marker", "P[** lonely marker]"},
        {"****", "P[****]"},
        {"", "P[]"},
    };
    for (const auto& [text, expected] : cases) {
        const RichParagraph paragraph = _buildRichText(text);
        EXPECT_EQ(runs(paragraph), expected) << text.toStdString();
        EXPECT_EQ(paragraph.fontSize, 10);
    }
}

TEST(ReportPdfContent, MarkdownLinesBecomeBodyElements) {
    const QString markdown =
        "# GPU Cluster Performance & Validation Report\n"
        "\n"
        "**Session:** s-1\n"
        "## Executive Summary\n"
        "### 4.1 Compute\n"
        "- **FP16 TFLOPS:** 1.0 TFLOPS\n"
        "* star bullet\n"
        "12. **Step** twelve\n"
        "---\n"
        "  ---  \n"
        "```\n"
        "*Report generated locally.*\n"
        "   \n";
    EXPECT_EQ(describe(buildBodyContent(markdown)), (std::vector<std::string>{
                                                        "paragraph 1/1 B[Session:]P[ s-1]",
                                                        "gap 14",
                                                        "heading 16 ruled Executive Summary",
                                                        "gap 6",
                                                        "gap 8",
                                                        "heading 13 4.1 Compute",
                                                        "gap 4",
                                                        "item '- ' bold P[FP16 TFLOPS: 1.0 TFLOPS]",
                                                        "item '- ' bold P[star bullet]",
                                                        "item '12. ' w20 P[Step twelve]",
                                                        "gap 6",
                                                        "divider",
                                                        "gap 6",
                                                        "gap 6",
                                                        "divider",
                                                        "gap 6",
                                                        "paragraph 1/1 P[*Report generated locally.*]",
                                                    }));
}

TEST(ReportPdfContent, TablesTakeHeadersFromTheirSeparatorLine) {
    const QString markdown =
        "| Metric | Value |\n"
        "|--------|------:|\n"
        "| **FP16** | 1.0 |\n"
        "\n"
        "| a |   | c |\n"
        "| d | e | f |\n"
        "| Issue | Where |\n"
        "|-:|-:|\n"
        "| x \\| y | gpu-node-01, gpu-node-02 |\n"
        "After the table.";
    EXPECT_EQ(describe(buildBodyContent(markdown)),
              (std::vector<std::string>{
                  "table header Metric,Value / FP16,1.0",
                  "gap 8",
                  // A blank cell is dropped; a table without a separator line has no header. A table row that
                  // follows directly belongs to the same table.
                  "table a,c / d,e,f / Issue,Where / x | y,gpu-node-01, gpu-node-02",
                  "gap 8",
                  "paragraph 1/1 P[After the table.]",
              }));
}

TEST(ReportPdfContent, TwoTablesSeparatedByAnEmptyLineStayApart) {
    const QString markdown = "| A | B |\n|---|---|\n| 1 | 2 |\n\n| C | D |\n|---|---|\n| 3 | 4 |\n";
    EXPECT_EQ(
        describe(buildBodyContent(markdown)),
        (std::vector<std::string>{"table header A,B / 1,2", "gap 8", "table header C,D / 3,4", "gap 8"}));
}

TEST(ReportPdfContent, CrlfLineEndsReadTheSame) {
    const QString unix = "## Summary\n| A | B |\n|---|---|\n| 1 | 2 |\n- item\n---\n";
    QString windows = unix;
    windows.replace("\n", "\r\n");
    EXPECT_EQ(describe(buildBodyContent(windows)), describe(buildBodyContent(unix)));
}
