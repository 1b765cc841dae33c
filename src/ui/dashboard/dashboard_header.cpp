#include "ui/dashboard/dashboard_header.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_text.h"
#include "ui/glass_box.h"

namespace {

// The small version badge beside the title.
class VersionBadge : public QWidget {
public:
    explicit VersionBadge(QWidget* parent) : QWidget(parent) {
        const QFontMetrics fm(font());
        setFixedSize(fm.horizontalAdvance(text()) + 12, 18);
    }
    static QString text() { return QStringLiteral("v0.0.9"); }
    QFont font() const { return monoStyle(10, 500, QColor(0x55, 0x55, 0x55)).font(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor(0, 0, 0, 30), 1));
        p.setBrush(QColor(0, 0, 0, 10));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        p.setFont(font());
        p.setPen(QColor(0x55, 0x55, 0x55));
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

QPixmap zarvoLogo() {
    QPixmap logo(QStringLiteral(":/assets/zarvo_logo.png"));
    if (logo.isNull()) {
        // Without the resource the header still keeps its shape.
        logo = QPixmap(38, 38);
        logo.fill(Qt::black);
    }
    return logo.scaled(38, 38, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

DashboardHeader::DashboardHeader(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("dashboardHeader"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(10);

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(zarvoLogo());
    logo->setFixedSize(38, 38);

    auto* titleBlock = new QWidget(this);
    auto* titleColumn = new QVBoxLayout(titleBlock);
    titleColumn->setContentsMargins(0, 0, 0, 0);
    titleColumn->setSpacing(2);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(dash::makeLabel(QStringLiteral("Zarvo Ostrane"), sansStyle(20, 700, Qt::black)));
    titleRow->addWidget(new VersionBadge(titleBlock), 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    titleColumn->addLayout(titleRow);
    titleColumn->addWidget(dash::makeLabel(QStringLiteral("GPU Cluster Validation & Orchestration"),
                                           sansStyle(13, 400, QColor(0x99, 0x99, 0x99))));

    _chips = new QWidget(this);
    auto* chipRow = new QHBoxLayout(_chips);
    chipRow->setContentsMargins(0, 0, 0, 0);
    chipRow->setSpacing(8);
    _sessionChip = new GlassChip(QStringLiteral("Session: N/A"), std::nullopt, _chips);
    chipRow->addWidget(_sessionChip);

    _topRow = new QHBoxLayout;
    _topRow->setSpacing(12);
    _topRow->addWidget(logo, 0, Qt::AlignVCenter);
    _topRow->addWidget(titleBlock, 0, Qt::AlignVCenter);
    _topRow->addStretch(1);
    _topRow->addWidget(_chips, 0, Qt::AlignVCenter);
    outer->addLayout(_topRow);
}

void DashboardHeader::setNarrow(bool narrow) {
    if (narrow == _narrow) return;
    _narrow = narrow;
    auto* outer = static_cast<QVBoxLayout*>(layout());
    if (_narrow) {
        _topRow->removeWidget(_chips);
        outer->addWidget(_chips, 0, Qt::AlignLeft);
    } else {
        outer->removeWidget(_chips);
        _topRow->addWidget(_chips, 0, Qt::AlignVCenter);
    }
}

void DashboardHeader::refresh(const PrototypePageState& state) {
    const QString text = QStringLiteral("Session: ") + dash::qs(state._sessionId);
    if (_sessionChip->text() != text) _sessionChip->setText(text);
}
