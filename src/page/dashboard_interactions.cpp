// What the dashboard's issue panel changes in the page besides the workflow actions.

#include <algorithm>

#include "page/prototype_page_state.h"

void PrototypePageState::_toggleIssueExpanded(const std::string& id) {
    // Only a card that carries a suggestion opens; the others do not react.
    const auto issue = std::find_if(_issues.begin(), _issues.end(), [&](const ResolutionIssue& i) {
        return i.id == id && i.suggestion && !i.suggestion->empty();
    });
    if (issue == _issues.end()) return;
    _setState([&] {
        if (!_expandedIssueIds.erase(id)) _expandedIssueIds.insert(id);
    });
}

void PrototypePageState::_dismissSupportPrompt() {
    _setState([&] { _showSupportPrompt = false; });
    _appendEvent("Support prompt dismissed for current round.");
}
