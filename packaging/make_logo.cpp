// Draws the product logo: make_logo OUTPUT.png [SIZE]. At the default 38 x 38 the result is kept in
// assets/; the build draws the desktop icons at their hicolor sizes from the same strokes.
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("zarvo_logo.png");
    bool sizeOk = true;
    const int size = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt(&sizeOk) : 38;
    if (!sizeOk || size < 8 || size > 1024) {
        fprintf(stderr, "make_logo: SIZE must be a whole number from 8 to 1024\n");
        return 2;
    }
    // Drawn at 8x and scaled down, for clean edges at the small size.
    constexpr int oversample = 8;
    QImage big(size * oversample, size * oversample, QImage::Format_ARGB32_Premultiplied);
    big.fill(Qt::transparent);
    QPainter p(&big);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size * oversample / 38.0, size * oversample / 38.0);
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
    const QImage logo = big.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Written under a temporary name, so a stopped build never leaves half an icon.
    const QString part = out + QStringLiteral(".part");
    if (!logo.save(part, "PNG") || !QFile::rename(part, out)) {
        QFile::remove(part);
        fprintf(stderr, "make_logo: cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
