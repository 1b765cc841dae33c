#include "ui/text_label.h"

QLabel* textLabel(const QString& text, const TextStyle& style, QWidget* parent, const QString& objectName) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    if (!objectName.isEmpty()) label->setObjectName(objectName);
    applyTextStyle(label, style);
    return label;
}

void applyTextStyle(QLabel* label, const TextStyle& style) {
    label->setFont(style.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, style.color);
    label->setPalette(palette);
}
