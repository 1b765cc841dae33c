#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSize>
#include <QWidget>
#include <cstdlib>
#include <ostream>

// Renders a painter at 1:1 into an image over a given background.
template <typename Painter>
QImage renderPainter(const Painter& painter, QSize size, QColor background = Qt::transparent) {
    QImage image(size, QImage::Format_ARGB32);
    image.fill(background);
    QPainter p(&image);
    painter.paint(p, QSizeF(size));
    p.end();
    return image;
}

inline ::testing::AssertionResult nearColor(const QColor& actual, const QColor& expected, int tolerance = 3) {
    const bool near = std::abs(actual.red() - expected.red()) <= tolerance &&
                      std::abs(actual.green() - expected.green()) <= tolerance &&
                      std::abs(actual.blue() - expected.blue()) <= tolerance &&
                      std::abs(actual.alpha() - expected.alpha()) <= tolerance;
    if (near) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual.name(QColor::HexArgb).toStdString() << " is not within " << tolerance << " of "
           << expected.name(QColor::HexArgb).toStdString();
}

// a over b, both straight (non-premultiplied) colours; the result is opaque when b is.
inline QColor over(const QColor& a, const QColor& b) {
    const double t = a.alphaF();
    return QColor::fromRgbF(a.redF() * t + b.redF() * (1 - t), a.greenF() * t + b.greenF() * (1 - t),
                            a.blueF() * t + b.blueF() * (1 - t), t + b.alphaF() * (1 - t));
}

// Draws a widget and its children into image without the window background a top-level widget gets.
inline void renderAlone(QWidget& widget, QImage& image) {
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
}

inline std::ostream& operator<<(std::ostream& os, const QColor& c) {
    return os << c.name(QColor::HexArgb).toStdString();
}
