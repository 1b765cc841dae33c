#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "page/resolution_issue.h"

class FauxGlass;
class IconWidget;
class QLabel;
class QVariantAnimation;
class PrototypePageState;

// What one issue card shows, derived from the issue and the page.
struct IssueCardView {
    ResolutionIssue issue;
    QString title;  // "{category} · {id}"
    QString ips;    // "IPs: a, b"
    bool diagnosing = false;  // no suggestion yet and the suggestion poll is running
    bool expanded = false;
    bool operator==(const IssueCardView&) const = default;
};

IssueCardView issueCardView(const ResolutionIssue& issue, const PrototypePageState& state);

// One failed check: title, error, affected addresses, the AI status and, when opened, the suggestion.
// The suggestion box opens and closes over 250 ms.
class IssueCard : public QWidget {
public:
    explicit IssueCard(std::function<void(const std::string& id)> onToggle, QWidget* parent = nullptr);
    void setView(const IssueCardView& view);
    const IssueCardView& view() const { return _view; }
    QString statusText() const;
    bool suggestionShown() const;
    // The height the suggestion box is opened to now (0 closed).
    int suggestionHeight() const;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void _animateSuggestion(bool open);

    std::function<void(const std::string&)> _onToggle;
    IssueCardView _view;
    bool _first = true;
    QLabel* _title;
    QLabel* _error;
    QLabel* _ips;
    QWidget* _status;
    class StatusMark* _statusMark;
    QLabel* _statusText;
    QWidget* _suggestionClip;
    FauxGlass* _suggestionBox;
    QLabel* _suggestionText;
    QVariantAnimation* _open;
};
