#pragma once

#include <QColor>
#include <QMargins>
#include <QPointer>
#include <QWidget>
#include <optional>

// A container that holds one child inside a padding and, on request, clips the child to its rounded
// outline (widgets cannot clip children with antialiasing, so the clip is a mask on the child).
class RoundedBox : public QWidget {
public:
    explicit RoundedBox(QWidget* parent = nullptr);
    void setChild(QWidget* child);
    QWidget* child() const { return _child; }
    void setPadding(QMargins padding);
    QMargins padding() const { return _padding; }

protected:
    double cornerRadius() const { return 12; }
    // Extra inset taken by a border drawn inside the outline.
    virtual QMargins borderInsets() const { return {}; }
    virtual bool clipsChild() const { return true; }
    void updateLayoutMargins();
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _updateChildMask();
    QPointer<QWidget> _child;
    QMargins _padding;
};

// A box with corner radius 12, a fill of the tint at the given opacity and a thin dark border.
class GlassPanel : public RoundedBox {
public:
    explicit GlassPanel(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setOpacity(double opacity);
    void setTint(QColor tint);
    double opacity() const { return _opacity; }
    QColor tint() const { return _tint; }

protected:
    QMargins borderInsets() const override { return {1, 1, 1, 1}; }
    void paintEvent(QPaintEvent* event) override;

private:
    double _opacity = 1.0;
    QColor _tint{Qt::white};
};

// A pill-shaped label with a thin border, in the monospaced face ("ROUND 2", "3 ISSUES").
class GlassChip : public QWidget {
public:
    explicit GlassChip(const QString& text = {}, std::optional<QColor> tint = std::nullopt,
                       QWidget* parent = nullptr);
    void setText(const QString& text);
    void setTint(std::optional<QColor> tint);
    QString text() const { return _text; }
    QColor borderColor() const;
    QColor textColor() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString _text;
    std::optional<QColor> _tint;
};

struct BorderSide {
    QColor color;
    double width = 1;
};

// A tinted box without a border; with a left border, that edge is drawn and the whole is clipped to the
// rounded outline.
class FauxGlass : public RoundedBox {
public:
    explicit FauxGlass(QWidget* child = nullptr, QWidget* parent = nullptr);
    void setOpacity(double opacity);
    void setTint(QColor tint);
    void setLeftBorder(std::optional<BorderSide> border);
    double opacity() const { return _opacity; }
    QColor tint() const { return _tint; }

protected:
    QMargins borderInsets() const override;
    bool clipsChild() const override { return _leftBorder.has_value(); }
    void paintEvent(QPaintEvent* event) override;

private:
    double _opacity = 0.9;
    QColor _tint{0xF5, 0xF5, 0xF5};
    std::optional<BorderSide> _leftBorder;
};
