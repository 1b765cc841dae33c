#pragma once

#include <QVBoxLayout>

#include "ui/glass_box.h"

class QLabel;

// A white glass panel with a heading (14, semi-bold) over its body, the frame of the side panels.
class SectionPanel : public GlassPanel {
public:
    explicit SectionPanel(const QString& title, QWidget* parent = nullptr);
    QVBoxLayout* body() const { return _body; }
    QLabel* titleLabel() const { return _title; }

private:
    QLabel* _title;
    QVBoxLayout* _body;
};
