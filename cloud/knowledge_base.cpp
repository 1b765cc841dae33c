#include "cloud/knowledge_base.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "server_kit/http_server.h"

namespace zarvo_cloud {

namespace {

bool globMatch(const std::string& pattern, const std::string& text) {
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string fill(std::string text, const std::string& key, const std::string& value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
    return text;
}

}  // namespace

KnowledgeBase KnowledgeBase::parse(const std::string& jsonText, const std::string& origin) {
    server_kit::Json doc;
    try {
        doc = server_kit::Json::parse(jsonText);
    } catch (const std::exception& e) {
        throw std::runtime_error(origin + ": not valid JSON: " + e.what());
    }
    if (!doc.is_object() || !doc.contains("rules") || !doc["rules"].is_array()) {
        throw std::runtime_error(origin + ": expected an object with a \"rules\" list");
    }
    KnowledgeBase kb;
    for (const auto& entry : doc["rules"]) {
        KnowledgeRule rule;
        const auto label =
            origin + ": rule " + (entry.is_object() ? entry.value("id", std::string("?")) : "?");
        try {
            rule.id = entry.at("id").get<std::string>();
            rule.category = entry.at("category").get<std::string>();
            rule.suggestion = entry.at("suggestion").get<std::string>();
            if (entry.contains("tests")) rule.tests = entry["tests"].get<std::vector<std::string>>();
            if (entry.contains("errors")) {
                for (const auto& pattern : entry["errors"].get<std::vector<std::string>>()) {
                    rule.errors.emplace_back(pattern, std::regex::ECMAScript | std::regex::icase);
                }
            }
        } catch (const std::exception& e) {
            throw std::runtime_error(label + ": " + e.what());
        }
        kb._rules.push_back(std::move(rule));
    }
    if (kb._rules.empty()) throw std::runtime_error(origin + ": no rules");
    return kb;
}

KnowledgeBase KnowledgeBase::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read suggestion rules " + path);
    std::stringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

RuleMatch KnowledgeBase::match(const std::string& testId, const std::string& nodeId,
                               const std::string& evidence) const {
    for (const auto& rule : _rules) {
        bool testOk = rule.tests.empty();
        for (const auto& pattern : rule.tests) testOk = testOk || globMatch(pattern, testId);
        if (!testOk) continue;
        bool errorOk = rule.errors.empty();
        for (const auto& pattern : rule.errors) errorOk = errorOk || std::regex_search(evidence, pattern);
        if (!errorOk) continue;
        return {rule.id, rule.category, fill(fill(rule.suggestion, "{node}", nodeId), "{test_id}", testId)};
    }
    return {"none", "general",
            "Re-run " + testId + " on " + nodeId +
                " in isolation and collect the agent log (/tmp/zarvo-agent.log) "
                "for the failing window."};
}

std::string locateRulesFile(const std::string& explicitPath) {
    namespace fs = std::filesystem;
    if (!explicitPath.empty()) return explicitPath;
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // A build tree keeps the rules beside the program; an installed one under share/ (bin/../share).
        const auto beside = self.parent_path() / "suggestion_rules.json";
        if (fs::exists(beside, ec)) return beside.string();
        const auto shared =
            self.parent_path().parent_path() / "share" / "zarvo-cloud" / "suggestion_rules.json";
        if (fs::exists(shared, ec)) return shared.string();
    }
    return ZARVO_CLOUD_RULES_FALLBACK;
}

}  // namespace zarvo_cloud
