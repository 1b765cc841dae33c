#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class HoverLift;
class IssueCard;
class PillButton;
class PrototypePageState;
class QLabel;
class QVBoxLayout;

// The report button as the issue panel shows it for the generate-report action.
struct ReportButtonView {
    QString label;
    bool busy = false;
    bool tappable = false;
    bool locked = false;
};
ReportButtonView reportButtonView(const PrototypePageState& state);

// The right column: report and support buttons, "Issues" with one card per issue, and after failed
// rounds the prompt to contact support.
class IssuePanel : public QWidget {
public:
    struct Actions {
        std::function<void()> generateReport;
        std::function<void()> contactSupport;
        std::function<void(const std::string& id)> toggleIssue;
        std::function<void()> dismissSupportPrompt;
    };
    explicit IssuePanel(Actions actions, QWidget* parent = nullptr);
    void refresh(const PrototypePageState& state);

    PillButton* reportButton() const { return _report; }
    PillButton* supportButton() const { return _support; }
    std::vector<IssueCard*> cards() const;
    bool emptyLineShown() const;
    bool supportPromptShown() const;
    PillButton* promptYes() const { return _yes; }
    PillButton* promptNo() const { return _no; }

private:
    Actions _actions;
    PillButton* _report;
    PillButton* _support;
    QWidget* _empty;
    QWidget* _cardList;
    QVBoxLayout* _cardLayout;
    std::vector<std::pair<HoverLift*, IssueCard*>> _cards;
    QWidget* _prompt;
    PillButton* _yes;
    PillButton* _no;
};
