#include "ui/dashboard/dashboard_text.h"

#include <QDateTime>

namespace dash {

QString qs(const std::string& text) { return QString::fromStdString(text); }

QLabel* makeLabel(const QString& text, const TextStyle& style, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    setStyle(label, style);
    label->setText(text);
    return label;
}

void setText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

void setStyle(QLabel* label, const TextStyle& style) {
    label->setFont(style.font());
    QPalette palette = label->palette();
    if (palette.color(QPalette::WindowText) != style.color) {
        palette.setColor(QPalette::WindowText, style.color);
        label->setPalette(palette);
    }
}

std::optional<QString> oneDecimal(double value) {
    if (!(value > 0)) return std::nullopt;
    return QString::number(value, 'f', 1);
}

QString wallTime(Ms pageTime, const Clock& clock) {
    // The page's clock is monotonic; the moment is placed on the wall clock by its distance from now.
    const QDateTime at = QDateTime::currentDateTime().addMSecs(pageTime.count() - clock.now().count());
    return at.toString(QStringLiteral("HH:mm:ss"));
}

QColor lightRed() { return QColor(0xFF, 0x52, 0x52, 20); }
QColor redBorder() { return QColor(0xFF, 0x52, 0x52, 90); }

}  // namespace dash
