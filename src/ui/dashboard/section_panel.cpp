#include "ui/dashboard/section_panel.h"

#include <QLabel>

#include "ui/dashboard/dashboard_text.h"

SectionPanel::SectionPanel(const QString& title, QWidget* parent) : GlassPanel(nullptr, parent) {
    auto* content = new QWidget;
    _body = new QVBoxLayout(content);
    _body->setContentsMargins(0, 0, 0, 0);
    _body->setSpacing(8);
    _title = dash::makeLabel(title, sansStyle(14, 600, QColor(0x1A, 0x1A, 0x1A)), content);
    _body->addWidget(_title);
    setChild(content);
    setPadding(QMargins(16, 16, 16, 16));
}
