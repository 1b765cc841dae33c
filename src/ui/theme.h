#pragma once

#include <QColor>
#include <QFont>
#include <QPointF>
#include <QString>
#include <array>
#include <vector>

class QApplication;
class QWidget;

struct BoxShadow {
    QColor color;
    QPointF offset;
    double blurRadius = 0;
};

// The one light palette of the application. It never changes at run time, so nothing ever has to
// be redrawn because of it.
struct LGTheme {
    QColor background{0xF5, 0xF5, 0xF5};
    QColor surface{Qt::white};
    QColor surfaceAlt{0xF5, 0xF5, 0xF5};
    QColor card{Qt::white};
    double glassOpacity = 0.08;
    QColor glassTint{0, 0, 0, 13};  // black at 5 %
    QColor glassHighlight{Qt::transparent};
    QColor ink{Qt::black};
    QColor textPrimary{0x1A, 0x1A, 0x1A};
    QColor textSecondary{0x55, 0x55, 0x55};
    QColor textMuted{0x99, 0x99, 0x99};
    QColor accent{0x2A, 0xBF, 0xBF};  // teal
    QColor accentSecondary{0x55, 0x55, 0x55};
    QColor accentDark{0x1A, 0x1A, 0x1A};
    QColor amber{0xFF, 0xB8, 0x00};
    QColor red{0xFF, 0x52, 0x52};
    QColor neutral{0xC0, 0xC0, 0xC0};
    QColor success{Qt::black};
    QColor info{Qt::black};
    QColor warning{0xFF, 0xB8, 0x00};
    QColor violet{0x7B, 0x61, 0xFF};
    double borderOpacity = 0.08;
    double borderOpacityStrong = 0.15;
    QColor icon{0x1A, 0x1A, 0x1A};
    QColor divider{0xE0, 0xE0, 0xE0};
    QColor scrim{0, 0, 0, 128};  // black at 50 %
    QColor inputFill{0xF5, 0xF5, 0xF5};
    QColor inputBorder{0xCC, 0xCC, 0xCC};
    QColor placeholder{0x99, 0x99, 0x99};

    // The page background is flat: three equal stops.
    std::array<QColor, 3> bgGradientColors() const { return {background, background, background}; }
    QColor buttonText() const { return withOpacity(textPrimary, 0.9); }
    QColor buttonIconEnabled() const { return withOpacity(textPrimary, 0.8); }
    QColor buttonTextDisabled() const { return withOpacity(textPrimary, 0.3); }
    // Hover lifts cast no shadow in this look.
    std::vector<BoxShadow> hoverLiftShadow() const { return {}; }

    static QColor withOpacity(QColor c, double opacity) {
        // Whole 8-bit steps, so colours built here compare equal to colours built from bytes.
        c.setAlpha(qRound(c.alpha() * opacity));
        return c;
    }
    // The one palette instance.
    static const LGTheme& standard();
};

// Makes the palette available to every widget below a root: `install` marks the root, `of` walks up
// from any widget and throws StateError when no root above it was marked.
class LGThemeScope {
public:
    static void install(QWidget* root, const LGTheme& theme = LGTheme::standard());
    static const LGTheme& of(const QWidget* widget);
};

// A text style in CSS pixel terms (size in px, weight 100..900, letter spacing in px).
struct TextStyle {
    QString family;
    double pixelSize = 14;
    int weight = 400;
    QColor color{0x1A, 0x1A, 0x1A};
    double letterSpacing = 0;

    QFont font() const;
};

// Family names as the interface refers to them. When the bundled files load they resolve to the
// bundled faces; otherwise to the system's sans and monospaced faces.
inline const QString sansFamily = QStringLiteral("PlusJakartaSans");
inline const QString monoFamily = QStringLiteral("RobotoMono");

// Registers the bundled fonts once and maps the two family names onto them. Returns true when the
// bundled faces were loaded, false when the system fallbacks are used.
bool loadThemeFonts();
// Fonts, default application font and palette for the whole program.
void applyTheme(QApplication& app);

TextStyle sansStyle(double pixelSize, int weight, QColor color, double letterSpacing = 0);
TextStyle monoStyle(double pixelSize, int weight, QColor color, double letterSpacing = 0);

// Channel-wise linear blend (alpha included) from a (t = 0) to b (t = 1); t is clamped to 0..1.
QColor lerpColor(const QColor& a, const QColor& b, double t);
