#pragma once

// The few line icons of the wizard and the upload dialog, drawn as paths so they look the same on every
// desktop (the platform's icon theme is not guaranteed to have them). They are black shapes; buttons
// tint them with drawTintedIcon.

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace app_icons {

QIcon uploadFile();
QIcon document();
QIcon expandMore();
QIcon expandLess();
QIcon checkMark();
QIcon errorMark();

// The icon's shape in one colour, as a pixmap of size x size logical pixels (sharp on dense screens).
QPixmap tinted(const QIcon& icon, int size, QColor color);

}  // namespace app_icons
