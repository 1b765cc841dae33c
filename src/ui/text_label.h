#pragma once

#include <QLabel>

#include "ui/theme.h"

// A plain label in one text style, named so tests and the screenshots can find it.
QLabel* textLabel(const QString& text, const TextStyle& style, QWidget* parent,
                  const QString& objectName = {});
// Restyles a label (colour and font) without touching its text.
void applyTextStyle(QLabel* label, const TextStyle& style);
