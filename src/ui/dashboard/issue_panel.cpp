#include "ui/dashboard/issue_panel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "page/prototype_page_state.h"
#include "ui/dashboard/dashboard_text.h"
#include "ui/dashboard/issue_card.h"
#include "ui/dashboard/pill_button.h"
#include "ui/glass_box.h"
#include "ui/hover_lift.h"

namespace {

const QColor amber{0xFF, 0xB8, 0x00};

}  // namespace

ReportButtonView reportButtonView(const PrototypePageState& state) {
    const ActionState s = state._actionStates.at(FlowAction::generateReport);
    ReportButtonView view;
    view.label = state._reportGenerated          ? QStringLiteral("Download Report")
                 : s == ActionState::completed ? QStringLiteral("Report Generated")
                                               : QStringLiteral("Generate Report");
    view.busy = s == ActionState::inProgress || state._generatingReport;
    view.tappable = state._isActionEnabled(FlowAction::generateReport);
    view.locked = s == ActionState::locked;
    return view;
}

IssuePanel::IssuePanel(Actions actions, QWidget* parent) : QWidget(parent), _actions(std::move(actions)) {
    setObjectName(QStringLiteral("issuePanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    _report = new PillButton(QStringLiteral("Generate Report"), this);
    _report->setObjectName(QStringLiteral("reportButton"));
    _report->setLookDuration(200);
    column->addWidget(_report);
    _support = new PillButton(QStringLiteral("Contact Zarvo Tech Support"), this);
    _support->setObjectName(QStringLiteral("supportButton"));
    _support->setIcon(DashIcon::support);
    _support->setOnTap([this] { _actions.contactSupport(); });
    column->addWidget(_support);

    column->addSpacing(4);
    column->addWidget(dash::makeLabel(QStringLiteral("Issues"), sansStyle(14, 600, QColor(0x1A, 0x1A, 0x1A))));

    auto* emptyPanel = new FauxGlass;
    emptyPanel->setPadding(QMargins(14, 14, 14, 14));
    emptyPanel->setTint(Qt::white);
    emptyPanel->setOpacity(1.0);
    emptyPanel->setChild(dash::makeLabel(QStringLiteral("No open issues. Validation path is clean."),
                                         sansStyle(12, 400, QColor(0x55, 0x55, 0x55))));
    static_cast<QLabel*>(emptyPanel->child())->setWordWrap(true);
    _empty = emptyPanel;
    column->addWidget(_empty);

    _cardList = new QWidget(this);
    _cardLayout = new QVBoxLayout(_cardList);
    _cardLayout->setContentsMargins(0, 0, 0, 0);
    _cardLayout->setSpacing(10);
    column->addWidget(_cardList);

    auto* prompt = new FauxGlass;
    prompt->setTint(amber);
    prompt->setOpacity(0.12);
    prompt->setPadding(QMargins(14, 12, 14, 12));
    auto* promptContent = new QWidget;
    auto* promptColumn = new QVBoxLayout(promptContent);
    promptColumn->setContentsMargins(0, 0, 0, 0);
    promptColumn->setSpacing(10);
    auto* question = dash::makeLabel(QStringLiteral("You have attempted 2+ failed rounds. Contact support now?"),
                                     sansStyle(13, 500, QColor(0x1A, 0x1A, 0x1A)));
    question->setWordWrap(true);
    promptColumn->addWidget(question);
    auto* answers = new QHBoxLayout;
    answers->setSpacing(10);
    _yes = new PillButton(QStringLiteral("Yes"));
    _yes->setFixedHeight(36);
    _yes->setOnTap([this] { _actions.contactSupport(); });
    _no = new PillButton(QStringLiteral("No"));
    _no->setFixedHeight(36);
    _no->setLook({QColor(0, 0, 0, 20), QColor(0x1A, 0x1A, 0x1A)});
    _no->setOnTap([this] { _actions.dismissSupportPrompt(); });
    answers->addWidget(_yes, 1);
    answers->addWidget(_no, 1);
    promptColumn->addLayout(answers);
    prompt->setChild(promptContent);
    _prompt = prompt;
    column->addWidget(_prompt);
    _prompt->hide();
    column->addStretch(1);
}

std::vector<IssueCard*> IssuePanel::cards() const {
    std::vector<IssueCard*> cards;
    for (const auto& [lift, card] : _cards) cards.push_back(card);
    return cards;
}

bool IssuePanel::emptyLineShown() const { return !_empty->isHidden(); }

bool IssuePanel::supportPromptShown() const { return !_prompt->isHidden(); }

void IssuePanel::refresh(const PrototypePageState& state) {
    const ReportButtonView report = reportButtonView(state);
    _report->setLabel(report.label);
    _report->setIcon(state._reportGenerated ? DashIcon::download : DashIcon::document);
    _report->setBusy(report.busy, QStringLiteral("AI generating report..."));
    if (report.tappable != _report->isTappable())
        _report->setOnTap(report.tappable ? PillButton::Action([this] { _actions.generateReport(); })
                                          : PillButton::Action());
    if (report.locked)
        _report->setLook({QColor(0xE0, 0xE0, 0xE0, 102), QColor(0x99, 0x99, 0x99)});
    else
        _report->setLook({report.tappable ? QColor(Qt::black) : QColor(0, 0, 0, 77), Qt::white});

    const auto& issues = state._issues;
    _empty->setVisible(issues.empty());
    _cardList->setVisible(!issues.empty());
    while (_cards.size() < issues.size()) {
        auto* card = new IssueCard(_actions.toggleIssue);
        auto* lift = new HoverLift(card, _cardList);
        _cardLayout->addWidget(lift);
        _cards.emplace_back(lift, card);
    }
    while (_cards.size() > issues.size()) {
        delete _cards.back().first;
        _cards.pop_back();
    }
    for (std::size_t i = 0; i < issues.size(); ++i) _cards[i].second->setView(issueCardView(issues[i], state));

    _prompt->setVisible(state._showSupportPrompt);
}
