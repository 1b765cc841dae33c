#include "ui/report_pdf.h"

#include <QBuffer>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include "page/local_report.h"
#include "ui/report_pdf_content.h"
#include "ui/report_pdf_layout.h"

namespace report_pdf {

namespace {

const QColor accentBlue{0x1E, 0x88, 0xE5};
const QColor coverGrey{0x61, 0x61, 0x61};
const QColor grey{0x75, 0x75, 0x75};
const QColor dividerGrey{0x9E, 0x9E, 0x9E};
const QColor footerGrey{0xA0, 0xA0, 0xA0};
const QColor confidentialRed{0xD3, 0x2F, 0x2F};

class ReportPainter {
public:
    ReportPainter(QPdfWriter& writer, QPainter& painter, const ReportPdfInfo& info)
        : _writer(writer),
          _painter(painter),
          _date(QString::fromStdString(local_report::reportDate(info.today))),
          _info(info) {}

    void paintCover() {
        const double left = coverMargin;
        const double width = pageWidth - 2 * coverMargin;
        double y = coverMargin + 120;
        y = text(QStringLiteral("GPU Cluster"), 36, true, Qt::black, left, y, width);
        y = text(QStringLiteral("Performance & Validation Report"), 36, true, Qt::black, left, y, width);
        y += 24;
        _painter.fillRect(QRectF(left, y, 80, 4), accentBlue);
        y += 4 + 24;
        y = text(QStringLiteral("Session: ") + QString::fromStdString(_info.sessionId), 14, false, coverGrey,
                 left, y, width);
        y += 8;
        text(QStringLiteral("Report Generated: ") + _date, 14, false, coverGrey, left, y, width);

        // The rest sits at the bottom of the page, laid out upwards from the bottom margin.
        const TextBlock publisher(QString::fromStdString(_info.publisher), 10, false, width);
        const TextBlock preparedBy(QStringLiteral("Prepared by Zarvo"), 11, false, width);
        const TextBlock confidential(QStringLiteral("CONFIDENTIAL"), 12, true, width);
        double bottom = pageHeight - coverMargin;
        bottom -= publisher.height();
        draw(publisher, footerGrey, left, bottom);
        bottom -= preparedBy.height();
        draw(preparedBy, grey, left, bottom);
        bottom -= 8 + confidential.height();
        draw(confidential, confidentialRed, left, bottom);
        bottom -= 12 + 1;
        _painter.fillRect(QRectF(left, bottom, width, 1), dividerGrey);
    }

    void paintBody(const std::vector<Band>& bands) {
        const double left = bodyMargin;
        const double width = pageWidth - 2 * bodyMargin;
        const TextBlock headerTitle(QString::fromLatin1(runningTitle), 9, true, width);
        const TextBlock headerDate(_date, 9, false, width, Qt::AlignRight);
        const TextBlock footerTitle(QString::fromLatin1(runningTitle), 8, false, width);
        const double headerHeight = headerTitle.height() + 2 + 0.5 + 6;
        const double footerHeight = 0.5 + 4 + footerTitle.height();
        const double top = bodyMargin + headerHeight;
        const double bottom = pageHeight - bodyMargin - footerHeight - 8;

        int page = 1;  // the cover
        double y = top;
        auto startPage = [&] {
            if (!_writer.newPage()) throw ReportExportError("The PDF writer could not start a new page");
            ++page;
            y = top;
            draw(headerTitle, grey, left, bodyMargin);
            draw(headerDate, grey, left, bodyMargin);
            _painter.fillRect(QRectF(left, bodyMargin + headerTitle.height() + 2, width, 0.5), dividerGrey);
            const double footerTop = pageHeight - bodyMargin - footerHeight;
            _painter.fillRect(QRectF(left, footerTop, width, 0.5), lightGrey);
            const double footerTextTop = footerTop + 0.5 + 4;
            draw(footerTitle, footerGrey, left, footerTextTop);
            draw(TextBlock(QStringLiteral("Page %1").arg(page), 8, false, width, Qt::AlignRight), footerGrey,
                 left, footerTextTop);
        };

        startPage();
        for (size_t i = 0; i < bands.size(); ++i) {
            const Band& band = bands[i];
            if (band.isGap && y == top) continue;
            double needed = band.height;
            for (size_t j = i; bands[j].keepWithNext && j + 1 < bands.size(); ++j)
                needed += bands[j + 1].height;
            if (y + std::min(needed, bottom - top) > bottom && y > top) {
                startPage();
                if (band.isGap) continue;
            }
            band.paint(_painter, left, y);
            y += band.height;
        }
    }

private:
    double text(const QString& content, double size, bool bold, const QColor& color, double left, double top,
                double width) {
        const TextBlock block(content, size, bold, width);
        draw(block, color, left, top);
        return top + block.height();
    }

    void draw(const TextBlock& block, const QColor& color, double left, double top) {
        _painter.setPen(color);
        block.draw(_painter, left, top);
    }

    QPdfWriter& _writer;
    QPainter& _painter;
    QString _date;
    const ReportPdfInfo& _info;
};

}  // namespace

QByteArray renderReportPdf(const std::string& markdown, const ReportPdfInfo& info) {
    const std::vector<ContentElement> content = buildBodyContent(QString::fromStdString(markdown));
    const std::vector<Band> bands = layOutBands(content, pageWidth - 2 * bodyMargin);

    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setTitle(QStringLiteral("GPU Cluster Performance & Validation Report"));
        writer.setCreator(QStringLiteral("Zarvo Ostrane"));
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF()));
        // One device unit per point: every length of the layout is in points.
        writer.setResolution(72);
        QPainter painter;
        if (!painter.begin(&writer)) throw ReportExportError("The PDF writer could not be opened");
        painter.setRenderHint(QPainter::Antialiasing);
        ReportPainter report(writer, painter, info);
        report.paintCover();
        report.paintBody(bands);
        if (!painter.end()) throw ReportExportError("The PDF document could not be encoded");
    }
    if (bytes.isEmpty()) throw ReportExportError("The PDF document came out empty");
    return bytes;
}

PdfDownloadResult _exportPdf(const std::string& markdown, const ReportPdfInfo& info,
                             const PdfDownloader& downloader) {
    return downloader.downloadPdf(renderReportPdf(markdown, info));
}

}  // namespace report_pdf
