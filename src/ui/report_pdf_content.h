#pragma once

// The report markdown turned into the content elements of the PDF's body pages. Sizes are in PDF
// points. Kept apart from the painting so the conversion can be checked element by element.

#include <QColor>
#include <QString>
#include <optional>
#include <variant>
#include <vector>

namespace report_pdf {

struct TextRun {
    QString text;
    bool bold = false;
    bool operator==(const TextRun&) const = default;
};

// One paragraph of plain and bold runs in one size.
struct RichParagraph {
    std::vector<TextRun> runs;
    double fontSize = 10;
    bool operator==(const RichParagraph&) const = default;
};

struct GapElement {
    double height = 0;
};

struct HeadingElement {
    QString text;
    double fontSize = 13;
    bool ruled = false;  // a thin grey rule 4 below the text
};

struct ParagraphElement {
    RichParagraph paragraph;
    double above = 1;
    double below = 1;
};

// A bullet or numbered row: the marker, then the text filling the rest of the width.
struct ListItemElement {
    QString marker;
    bool markerBold = false;
    std::optional<double> markerWidth;  // a fixed box for numbers; the marker's own width otherwise
    RichParagraph text;
};

struct DividerElement {
    QColor color;
};

struct TableElement {
    std::vector<std::vector<QString>> rows;
    bool hasHeader = false;
};

using ContentElement =
    std::variant<GapElement, HeadingElement, ParagraphElement, ListItemElement, DividerElement, TableElement>;

inline constexpr double bodyTextSize = 10;
inline constexpr double tableTextSize = 9;
inline constexpr double listIndent = 16;
inline constexpr double listItemPadding = 2;
inline constexpr double numberBoxWidth = 20;
inline const QColor lightGrey{0xE0, 0xE0, 0xE0};

// Plain runs around bold runs for every non-overlapping **...**; an empty text is one empty plain run.
RichParagraph _buildRichText(const QString& text);

// The body's content: one walk over the lines, tables collected and flushed as they close.
std::vector<ContentElement> buildBodyContent(const QString& markdown);

}  // namespace report_pdf
