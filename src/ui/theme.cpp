#include "ui/theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QFontDatabase>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "core/errors.h"

namespace {

constexpr const char* themeProperty = "_lgTheme";

// Family names inside the bundled font files.
const QString bundledSans = QStringLiteral("Plus Jakarta Sans");
const QString bundledMono = QStringLiteral("Roboto Mono");

bool registerBundledFonts() {
    QStringList families;
    QDirIterator it(QStringLiteral(":/fonts"), {QStringLiteral("*.ttf")}, QDir::Files);
    while (it.hasNext()) {
        const int id = QFontDatabase::addApplicationFont(it.next());
        if (id >= 0) families += QFontDatabase::applicationFontFamilies(id);
    }
    return families.contains(bundledSans) && families.contains(bundledMono);
}

}  // namespace

const LGTheme& LGTheme::standard() {
    static const LGTheme theme;
    return theme;
}

void LGThemeScope::install(QWidget* root, const LGTheme& theme) {
    root->setProperty(themeProperty, QVariant::fromValue(reinterpret_cast<quintptr>(&theme)));
}

const LGTheme& LGThemeScope::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant v = w->property(themeProperty);
        if (v.isValid()) return *reinterpret_cast<const LGTheme*>(v.value<quintptr>());
    }
    throw StateError("No LGThemeScope found above this widget");
}

QFont TextStyle::font() const {
    QFont f(family);
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(static_cast<QFont::Weight>(weight));
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setHintingPreference(QFont::PreferNoHinting);
    return f;
}

bool loadThemeFonts() {
    static const bool bundled = [] {
        const bool ok = registerBundledFonts();
        if (ok) {
            QFont::insertSubstitution(sansFamily, bundledSans);
            QFont::insertSubstitution(monoFamily, bundledMono);
        } else {
            QFont::insertSubstitutions(sansFamily,
                                       {QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")});
            QFont::insertSubstitutions(monoFamily,
                                       {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")});
        }
        return ok;
    }();
    return bundled;
}

void applyTheme(QApplication& app) {
    loadThemeFonts();
    app.setFont(sansStyle(14, 400, LGTheme::standard().textPrimary).font());
    QPalette palette = app.palette();
    const LGTheme& t = LGTheme::standard();
    palette.setColor(QPalette::Window, t.background);
    palette.setColor(QPalette::Base, t.surface);
    // Body text is #555555; headings set their own (black) colour.
    palette.setColor(QPalette::WindowText, t.textSecondary);
    palette.setColor(QPalette::Text, t.textPrimary);
    palette.setColor(QPalette::ButtonText, t.textPrimary);
    palette.setColor(QPalette::PlaceholderText, t.placeholder);
    // Selections are a quiet grey, not the accent.
    palette.setColor(QPalette::Highlight, QColor(0xD0, 0xD0, 0xD0));
    palette.setColor(QPalette::HighlightedText, t.textPrimary);
    app.setPalette(palette);
}

TextStyle sansStyle(double pixelSize, int weight, QColor color, double letterSpacing) {
    loadThemeFonts();
    return {sansFamily, pixelSize, weight, color, letterSpacing};
}

TextStyle monoStyle(double pixelSize, int weight, QColor color, double letterSpacing) {
    loadThemeFonts();
    return {monoFamily, pixelSize, weight, color, letterSpacing};
}

QColor lerpColor(const QColor& a, const QColor& b, double t) {
    t = std::clamp(t, 0.0, 1.0);
    auto mix = [t](int x, int y) { return static_cast<int>(std::lround(x + (y - x) * t)); };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()),
                  mix(a.alpha(), b.alpha()));
}
