#include "ui/report_pdf_content.h"

#include <QRegularExpression>
#include <QStringList>

namespace report_pdf {

namespace {

// Cells split at every pipe that is not written "\|"; the escaped form stands for a pipe inside a cell
// (the local report writes error texts that way).
std::vector<QString> tableCells(const QString& line) {
    std::vector<QString> cells;
    QString piece;
    auto close = [&] {
        QString cell = piece.trimmed();
        if (!cell.isEmpty()) cells.push_back(cell.remove(QStringLiteral("**")));
        piece.clear();
    };
    for (qsizetype i = 0; i < line.size(); ++i) {
        if (line[i] == u'\\' && i + 1 < line.size() && line[i + 1] == u'|') {
            piece += u'|';
            ++i;
        } else if (line[i] == u'|') {
            close();
        } else {
            piece += line[i];
        }
    }
    close();
    return cells;
}

class ContentBuilder {
public:
    std::vector<ContentElement> build(const QString& markdown) {
        QStringList lines = markdown.split(u'\n');
        // A report written with CRLF line ends reads the same.
        for (QString& line : lines)
            if (line.endsWith(u'\r')) line.chop(1);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString& line = lines[i];
            if (line.startsWith(QLatin1String("| "))) {
                if (!_table) {
                    _table = TableElement{};
                    _table->hasHeader = i + 1 < lines.size() && lines[i + 1].startsWith(QLatin1String("|--"));
                }
                _table->rows.push_back(tableCells(line));
                continue;
            }
            if (line.startsWith(QLatin1String("|--")) || line.startsWith(QLatin1String("|-:"))) continue;
            flushTable();
            addLine(line);
        }
        flushTable();
        return std::move(_elements);
    }

private:
    void addLine(const QString& line) {
        static const QRegularExpression numbered(QStringLiteral(R"(^(\d+)\.\s)"));
        if (line.startsWith(QLatin1String("### "))) {
            _elements.push_back(GapElement{8});
            _elements.push_back(HeadingElement{line.mid(4), 13, false});
            _elements.push_back(GapElement{4});
        } else if (line.startsWith(QLatin1String("## "))) {
            _elements.push_back(GapElement{14});
            _elements.push_back(HeadingElement{line.mid(3), 16, true});
            _elements.push_back(GapElement{6});
        } else if (line.startsWith(QLatin1String("# "))) {
            // The cover page carries the title.
        } else if (line.startsWith(QLatin1String("- ")) || line.startsWith(QLatin1String("* "))) {
            _elements.push_back(ListItemElement{QStringLiteral("- "), true, std::nullopt,
                                                _buildRichText(withoutBold(line.mid(2)))});
        } else if (const QRegularExpressionMatch match = numbered.match(line); match.hasMatch()) {
            _elements.push_back(
                ListItemElement{match.captured(1) + QStringLiteral(". "), false, numberBoxWidth,
                                _buildRichText(withoutBold(line.mid(match.capturedLength(0))))});
        } else if (line.trimmed() == QLatin1String("---")) {
            _elements.push_back(GapElement{6});
            _elements.push_back(DividerElement{lightGrey});
            _elements.push_back(GapElement{6});
        } else if (line.trimmed().isEmpty() || line.startsWith(QLatin1String("```"))) {
            // Nothing to show: blank lines and code fence markers.
        } else {
            _elements.push_back(ParagraphElement{_buildRichText(line), 1, 1});
        }
    }

    void flushTable() {
        if (_table && !_table->rows.empty()) {
            _elements.push_back(std::move(*_table));
            _elements.push_back(GapElement{8});
        }
        _table.reset();
    }

    static QString withoutBold(QString text) { return text.remove(QStringLiteral("**")); }

    std::vector<ContentElement> _elements;
    std::optional<TableElement> _table;
};

}  // namespace

RichParagraph _buildRichText(const QString& text) {
    static const QRegularExpression bold(QStringLiteral(R"(\*\*(.+?)\*\*)"));
    RichParagraph paragraph;
    paragraph.fontSize = bodyTextSize;
    qsizetype at = 0;
    for (auto it = bold.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedStart(0) > at)
            paragraph.runs.push_back({text.mid(at, match.capturedStart(0) - at), false});
        paragraph.runs.push_back({match.captured(1), true});
        at = match.capturedEnd(0);
    }
    if (at < text.size() || paragraph.runs.empty()) paragraph.runs.push_back({text.mid(at), false});
    return paragraph;
}

std::vector<ContentElement> buildBodyContent(const QString& markdown) {
    return ContentBuilder().build(markdown);
}

}  // namespace report_pdf
