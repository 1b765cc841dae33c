#pragma once

// The suggestion knowledge base: rules read from a JSON file that match a failed check by its test
// family and by patterns in its error text and output, each with the remediation an engineer
// would give. The first matching rule wins, so specific rules come before family defaults.

#include <regex>
#include <string>
#include <vector>

namespace zarvo_cloud {

struct KnowledgeRule {
    std::string id;
    std::string category;
    std::vector<std::string> tests;  // glob patterns ('*' any text); empty matches every test
    std::vector<std::regex> errors;  // any must match, case-insensitive; empty matches every text
    std::string suggestion;          // "{node}" and "{test_id}" are filled in
};

struct RuleMatch {
    std::string ruleId;
    std::string category;
    std::string suggestion;
};

class KnowledgeBase {
public:
    // Throws std::runtime_error naming the file and the faulty rule.
    static KnowledgeBase load(const std::string& path);
    static KnowledgeBase parse(const std::string& jsonText, const std::string& origin);

    RuleMatch match(const std::string& testId, const std::string& nodeId, const std::string& evidence) const;
    std::size_t size() const { return _rules.size(); }

private:
    std::vector<KnowledgeRule> _rules;
};

// The rules file: the given one, else suggestion_rules.json beside the running binary, else the
// copy in the source tree the binary was built from.
std::string locateRulesFile(const std::string& explicitPath);

}  // namespace zarvo_cloud
