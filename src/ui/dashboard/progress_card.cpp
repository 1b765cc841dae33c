#include "ui/dashboard/progress_card.h"

#include <QHBoxLayout>
#include <QPainter>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_text.h"
#include "ui/glass_box.h"

ProgressGauge::ProgressGauge(QWidget* parent) : QWidget(parent) { setFixedSize(180, 160); }

void ProgressGauge::setProgress(double progress, QColor color) {
    const auto shown = PrototypePageState::_progressDisplay(progress);
    GaugePainter next{std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0, color};
    const bool repaint = next.shouldRepaint(_painter) || shown.percent != _percent;
    _painter = next;
    _percent = shown.percent;
    _complete = shown.complete;
    if (repaint) update();
}

QString ProgressGauge::percentText() const { return QStringLiteral("%1%").arg(_percent); }

QString ProgressGauge::wordText() const {
    return _complete ? QStringLiteral("COMPLETE") : QStringLiteral("PROGRESS");
}

void ProgressGauge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    _painter.paint(p, QSizeF(size()));
    p.setRenderHint(QPainter::Antialiasing);
    const QFont big = sansStyle(32, 700, QColor(0x1A, 0x1A, 0x1A)).font();
    const QFont small = monoStyle(10, 600, QColor(0x99, 0x99, 0x99), 1.5).font();
    const double cy = height() / 2.0;
    p.setFont(big);
    p.setPen(QColor(0x1A, 0x1A, 0x1A));
    p.drawText(QRectF(0, cy - 30, width(), 40), Qt::AlignHCenter | Qt::AlignBottom, percentText());
    p.setFont(small);
    p.setPen(QColor(0x99, 0x99, 0x99));
    p.drawText(QRectF(0, cy + 12, width(), 16), Qt::AlignHCenter | Qt::AlignTop, wordText());
}

ProgressCard::ProgressCard(QWidget* parent) : SectionPanel(QStringLiteral("Overall Progress"), parent) {
    setObjectName(QStringLiteral("progressCard"));
    _gauge = new ProgressGauge(this);
    body()->addWidget(_gauge, 0, Qt::AlignHCenter);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(8);
    _round = new GlassChip(QStringLiteral("ROUND 1"));
    _issues = new GlassChip(QStringLiteral("NO ISSUES"));
    chips->addWidget(_round);
    chips->addStretch(1);
    chips->addWidget(_issues);
    body()->addLayout(chips);
}

void ProgressCard::refresh(const PrototypePageState& state) {
    const auto shown = PrototypePageState::_progressDisplay(state._overallProgress);
    const QColor arc = shown.complete        ? QColor(0x1A, 0x1A, 0x1A)
                       : state._issues.empty() ? QColor(Qt::black)
                                               : QColor(0xFF, 0x52, 0x52);
    _gauge->setProgress(state._overallProgress, arc);

    const QString round = QStringLiteral("ROUND %1").arg(state._round);
    if (_round->text() != round) _round->setText(round);
    const std::size_t n = state._issues.size();
    const QString issues = n == 0   ? QStringLiteral("NO ISSUES")
                           : n == 1 ? QStringLiteral("1 ISSUE")
                                    : QStringLiteral("%1 ISSUES").arg(n);
    if (_issues->text() != issues) {
        _issues->setText(issues);
        _issues->setTint(n == 0 ? std::nullopt : std::optional<QColor>(QColor(0xFF, 0x52, 0x52)));
    }
}
