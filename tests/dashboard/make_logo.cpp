// Draws the 38 x 38 product logo: make_logo OUTPUT.png (the result is kept in assets/).
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("zarvo_logo.png");
    // Drawn at 8x and scaled down, for clean edges at the small size.
    constexpr int scale = 8;
    QImage big(38 * scale, 38 * scale, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    QPainter p(&big);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1A, 0x1A, 0x1A));
    p.drawRoundedRect(QRectF(0, 0, 38, 38), 10, 10);
    // A "Z" of three strokes, its diagonal a data path between two nodes.
    p.setPen(QPen(Qt::white, 3.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath z;
    z.moveTo(11, 11.5);
    z.lineTo(27, 11.5);
    z.lineTo(11, 26.5);
    z.lineTo(27, 26.5);
    p.drawPath(z);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2A, 0xBF, 0xBF));
    p.drawEllipse(QPointF(27, 11.5), 3.4, 3.4);
    p.drawEllipse(QPointF(11, 26.5), 3.4, 3.4);
    p.end();
    const QImage logo = big.scaled(38, 38, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return logo.save(out) ? 0 : 1;
}
