#pragma once

// Small pieces the wizard's step screens share: vertical gaps that vanish with their content, the
// labelled SSH field, a scroll area as tall as its content, a clickable row.

#include <QLineEdit>
#include <QScrollArea>
#include <QWidget>
#include <functional>

class QLabel;

// Wraps a widget with empty space above it, so hiding the wrapper hides the gap too.
QWidget* withTopGap(QWidget* child, int gap, QWidget* parent);

// A single-line text field in the wizard's look.
QLineEdit* wizardField(const QString& hint, QWidget* parent, const QString& objectName);
// "User" over its field: the label, 4 px, the field.
QWidget* labelledField(const QString& label, QLineEdit* field, QWidget* parent);

// A scroll area that asks for its content's full height: the card's measured height is what the
// content needs, while a fixed-size window still scrolls the rest.
class NaturalScrollArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;
    // Sets the content and follows its size: the content lives in the viewport, outside any layout
    // of ours, so its changes would otherwise never reach the card's layout.
    void setContent(QWidget* content);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A row that runs an action when clicked (the "SSH Configuration" header).
class ClickableRow : public QWidget {
public:
    explicit ClickableRow(std::function<void()> onClick, QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::function<void()> _onClick;
};
