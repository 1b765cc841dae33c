#pragma once

// Text and element layout for the report PDF. All lengths are PDF points: the writer runs at 72 dots
// per inch and fonts are sized in pixels, so one unit is one point everywhere.

#include <QColor>
#include <QFont>
#include <QTextLayout>
#include <functional>
#include <memory>
#include <vector>

#include "ui/report_pdf_content.h"

class QPainter;

namespace report_pdf {

QFont pdfFont(double size, bool bold);

// A paragraph of runs wrapped to a width, drawn line by line so it can break across pages.
class TextBlock {
public:
    TextBlock(const RichParagraph& paragraph, double width, Qt::Alignment alignment = Qt::AlignLeft);
    // One run in one style.
    TextBlock(const QString& text, double size, bool bold, double width,
              Qt::Alignment alignment = Qt::AlignLeft);

    int lineCount() const;
    double lineHeight(int line) const;
    double height() const;
    // The width the text needs on its widest line.
    double naturalWidth() const;
    // Draws lines [from, to) with their tops at `top`; the pen gives the colour.
    void drawLines(QPainter& painter, double left, double top, int from, int to) const;
    void draw(QPainter& painter, double left, double top) const {
        drawLines(painter, left, top, 0, lineCount());
    }

private:
    void layOut(double width, Qt::Alignment alignment);

    std::shared_ptr<QTextLayout> _layout;
};

// An unbreakable horizontal strip of the body: a text line, a table row, a gap, a rule.
struct Band {
    double height = 0;
    std::function<void(QPainter&, double left, double top)> paint;
    bool keepWithNext = false;  // headings stay on the page of what follows them
    bool isGap = false;         // dropped at the top of a page
};

// The bands of the content elements laid out at the body width.
std::vector<Band> layOutBands(const std::vector<ContentElement>& elements, double width);

}  // namespace report_pdf
