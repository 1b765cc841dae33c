#include "ui/wizard/wizard_parts.h"

#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/text_label.h"
#include "ui/theme.h"

QWidget* withTopGap(QWidget* child, int gap, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, gap, 0, 0);
    layout->setSpacing(0);
    child->setParent(box);
    layout->addWidget(child);
    return box;
}

QLineEdit* wizardField(const QString& hint, QWidget* parent, const QString& objectName) {
    const LGTheme& theme = LGTheme::standard();
    auto* field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setPlaceholderText(hint);
    field->setFont(sansStyle(13, 400, theme.textPrimary).font());
    field->setFixedHeight(32);
    field->setStyleSheet(
        QStringLiteral("QLineEdit { background: #F5F5F5; color: #1A1A1A; border: 1px solid #E0E0E0;"
                       " border-radius: 8px; padding: 0 10px;"
                       " selection-background-color: #D0D0D0; selection-color: #1A1A1A; }"
                       "QLineEdit:focus { border: 1px solid #888888; }"));
    return field;
}

QWidget* labelledField(const QString& label, QLineEdit* field, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(textLabel(label, sansStyle(12, 500, LGTheme::standard().textSecondary), box));
    field->setParent(box);
    layout->addWidget(field);
    return box;
}

void NaturalScrollArea::setContent(QWidget* content) {
    setWidget(content);
    content->installEventFilter(this);
}

bool NaturalScrollArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

QSize NaturalScrollArea::sizeHint() const {
    const int frame = 2 * frameWidth();
    if (!widget()) return {frame, frame};
    return widget()->sizeHint() + QSize(frame, frame);
}

ClickableRow::ClickableRow(std::function<void()> onClick, QWidget* parent)
    : QWidget(parent), _onClick(std::move(onClick)) {
    setCursor(Qt::PointingHandCursor);
}

void ClickableRow::mousePressEvent(QMouseEvent* event) { event->accept(); }

void ClickableRow::mouseReleaseEvent(QMouseEvent* event) {
    event->accept();
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onClick)
        _onClick();
}
