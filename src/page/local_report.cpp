#include "page/local_report.h"

#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "page/json_fields.h"

namespace local_report {

namespace {

std::string fixed(double value, int decimals) {
    // QString formats in the C locale whatever the operator's locale says.
    return QString::number(value, 'f', decimals).toStdString();
}

std::string whole(double value) { return std::to_string(std::llround(value)); }

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

// An issue's error text comes from the nodes: a line break or a pipe in it would break the table row.
std::string tableCell(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ' ';
        } else if (c == '|') {
            out += "\\|";
        } else {
            out += c;
        }
    }
    return out;
}

Json metricsOf(const Json& entry) {
    const Json* metrics = json_fields::find(entry, "metrics");
    return metrics && metrics->is_object() ? *metrics : Json::object();
}

bool passed(const Json& entry) { return json_fields::text(entry, "status") == "PASSED"; }

// A map that keeps the order in which keys were first recorded; a later value replaces the earlier.
template <typename Value>
class RecordingMap {
public:
    void record(const std::string& key, Value value) {
        for (auto& [k, v] : _entries) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        _entries.emplace_back(key, std::move(value));
    }
    Value* find(const std::string& key) {
        for (auto& [k, v] : _entries)
            if (k == key) return &v;
        return nullptr;
    }
    const std::vector<std::pair<std::string, Value>>& entries() const { return _entries; }
    size_t size() const { return _entries.size(); }

private:
    std::vector<std::pair<std::string, Value>> _entries;
};

std::optional<std::string> kernelFinding(const std::string& markdown, const std::vector<Json>& testResults) {
    static const QRegularExpression kernel(QStringLiteral(R"(\b\d+\.\d+\.\d+-\d+-[A-Za-z0-9._-]+\b)"));
    std::set<std::string> versions;  // sorted in plain text order
    auto collect = [&](const std::string& text) {
        auto it = kernel.globalMatch(QString::fromStdString(text));
        while (it.hasNext()) versions.insert(it.next().captured(0).toStdString());
    };
    collect(markdown);
    for (const Json& entry : testResults) collect(json_fields::text(entry, "raw_output"));
    if (versions.size() <= 1) return std::nullopt;
    return "Kernel version mismatch detected across nodes (" +
           joined(std::vector<std::string>(versions.begin(), versions.end()), ", ") +
           "). Standardize kernel versions for production consistency.";
}

std::optional<std::string> vramFinding(const std::vector<Json>& testResults) {
    RecordingMap<double> vramByNode;
    for (const Json& entry : testResults) {
        if (json_fields::text(entry, "test_id") != "stress.memory" || !passed(entry)) continue;
        const std::optional<double> value =
            _extractVramUsedMb(metricsOf(entry), json_fields::text(entry, "raw_output"));
        if (value && *value > 0) vramByNode.record(json_fields::text(entry, "node", "unknown"), *value);
    }
    if (vramByNode.size() <= 1) return std::nullopt;
    double lo = vramByNode.entries().front().second;
    double hi = lo;
    for (const auto& [node, value] : vramByNode.entries()) {
        lo = std::min(lo, value);
        hi = std::max(hi, value);
    }
    if (!(lo > 0 && hi / lo >= 4 && hi - lo >= 2048)) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& [node, value] : vramByNode.entries()) list.push_back(node + ": " + whole(value) + " MB");
    return "Large `stress.memory` VRAM usage asymmetry detected (" + joined(list, ", ") +
           "). Verify identical workload path, allocator state, and background jobs.";
}

std::vector<std::string> trainingFindings(const std::vector<Json>& testResults) {
    static const QRegularExpression scalingTest(
        QStringLiteral(R"(^training\.([^.]+)\.(single_node|multi_node|2_node)$)"));
    struct Throughput {
        std::optional<double> single;
        std::optional<double> multi;
    };
    RecordingMap<Throughput> byModel;
    std::vector<std::string> mfuNotes;
    for (const Json& entry : testResults) {
        const std::string testId = json_fields::text(entry, "test_id");
        if (!testId.starts_with("training.") || !passed(entry)) continue;
        const Json metrics = metricsOf(entry);
        const std::optional<double> tokens = _asDouble(metrics.value("tokens_per_second", Json()));
        const std::optional<double> mfu = _asDouble(metrics.value("mfu", Json()));
        const QRegularExpressionMatch match = scalingTest.match(QString::fromStdString(testId));
        if (match.hasMatch() && tokens) {
            const std::string model = match.captured(1).toStdString();
            Throughput* known = byModel.find(model);
            Throughput updated = known ? *known : Throughput{};
            (match.captured(2) == QLatin1String("single_node") ? updated.single : updated.multi) = *tokens;
            byModel.record(model, updated);
        }
        if (mfu && *mfu >= 0.95) mfuNotes.push_back(testId + " (" + fixed(*mfu, 3) + ")");
    }
    std::vector<std::string> findings;
    for (const auto& [model, throughput] : byModel.entries()) {
        if (!throughput.single || !throughput.multi) continue;
        const double single = *throughput.single;
        const double multi = *throughput.multi;
        if (single > 0 && multi <= single * 1.02) {
            findings.push_back(
                "Training scaling for `" + model + "` is weak (single=" + whole(single) +
                " tok/s, multi=" + whole(multi) +
                " tok/s). Review inter-node communication overhead and gradient sync settings.");
        }
    }
    if (!mfuNotes.empty()) {
        findings.push_back("MFU values near 1.0 detected (" + joined(mfuNotes, ", ") +
                           "). Treat as suspicious and verify MFU definition/calculation.");
    }
    return findings;
}

std::optional<std::string> bandwidthFinding(const std::vector<Json>& testResults) {
    static const std::set<std::string> collectives{"stress.nccl_intra", "burn_in.allreduce",
                                                   "burn_in.alltoall", "burn_in.gpudirect_rdma"};
    RecordingMap<double> byTest;
    for (const Json& entry : testResults) {
        const std::string testId = json_fields::text(entry, "test_id");
        if (!collectives.contains(testId) || !passed(entry)) continue;
        const Json metrics = metricsOf(entry);
        std::optional<double> bandwidth = _asDouble(metrics.value("bus_bandwidth_gbps_avg", Json()));
        if (!bandwidth) bandwidth = _asDouble(metrics.value("bus_bandwidth_gbps", Json()));
        if (!bandwidth) bandwidth = _asDouble(metrics.value("bandwidth_gbps", Json()));
        if (bandwidth && *bandwidth > 0) byTest.record(testId, *bandwidth);
    }
    if (byTest.size() < 3) return std::nullopt;
    double sum = 0;
    std::set<std::string> rounded;
    for (const auto& [testId, value] : byTest.entries()) {
        sum += value;
        rounded.insert(fixed(value, 2));
    }
    const double mean = sum / static_cast<double>(byTest.size());
    double squares = 0;
    for (const auto& [testId, value] : byTest.entries()) squares += (value - mean) * (value - mean);
    const double deviation = std::sqrt(squares / static_cast<double>(byTest.size()));
    const double cv = mean > 0 ? deviation / mean : 0;
    if (rounded.size() != 1 && !(cv < 0.01)) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& [testId, value] : byTest.entries()) list.push_back(testId + "=" + fixed(value, 2));
    return "Bandwidth values are nearly identical across distinct collectives (" + joined(list, ", ") +
           "). Check whether shared backend/proxy path is masking per-collective behavior.";
}

std::string trimmedRight(const std::string& text) {
    const size_t end = text.find_last_not_of(" \t\n\r\f\v");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

}  // namespace

std::string reportDate(const QDate& today) {
    return (today.isValid() ? today : QDate::currentDate()).toString(Qt::ISODate).toStdString();
}

std::string _buildLocalReportMarkdown(const LocalReportInputs& inputs) {
    const bool failed = !inputs.issues.empty();
    const std::string status = failed ? "FAILED" : "PASSED";
    const std::string date = reportDate(inputs.today);
    const std::string fp16 = fixed(inputs.fp16Tflops, 1);
    const std::string hbm = fixed(inputs.hbmBandwidthGbps, 1);
    const std::string memory = fixed(inputs.gpuMemoryGb, 1);
    const std::string interconnect = fixed(inputs.interconnectBwGbps, 1);
    const std::string nccl = fixed(inputs.ncclBwGbps, 1);
    const std::string tdp = fixed(inputs.tdpWatts, 1);

    std::string md;
    auto line = [&md](const std::string& text = "") { md += text + "\n"; };
    auto row = [&](const char* metric, const std::string& value, const char* unit) {
        line(std::string("| ") + metric + " | " + value + " | " + unit + " | " + status + " |");
    };

    line("# GPU Cluster Performance & Validation Report");
    line();
    line("**Session:** " + inputs.sessionId);
    line("**Report Generated:** " + date);
    line();
    line("---");
    line();
    line("## Executive Summary");
    line();
    line("Overall validation status: **" + status + "**.");
    line();
    line("| Metric | Value | Unit | Status |");
    line("|--------|-------|------|--------|");
    row("FP16 Compute", fp16, "TFLOPS");
    row("HBM Bandwidth", hbm, "GB/s");
    row("GPU Memory", memory, "GB");
    row("Interconnect BW", interconnect, "GB/s");
    row("NCCL BW", nccl, "GB/s");
    row("TDP", tdp, "W");
    line();
    line("## 4. Performance Metrics");
    line();
    line("### 4.1 Compute");
    line();
    line("- **FP16 TFLOPS:** " + fp16 + " TFLOPS");
    line("- **TDP:** " + tdp + " W");
    line();
    line("### 4.2 Memory");
    line();
    line("- **GPU Memory:** " + memory + " GB");
    line("- **HBM Bandwidth:** " + hbm + " GB/s");
    line();
    line("### 4.3 Network");
    line();
    line("- **Interconnect BW:** " + interconnect + " GB/s");
    line("- **NCCL BW:** " + nccl + " GB/s");
    line();
    if (failed) {
        line("## 5. Issues & Recommendations");
        line();
        line("### 5.1 Issues Found");
        line();
        line("| Issue | Affected IPs | Severity |");
        line("|-------|---------------|----------|");
        for (const ResolutionIssue& issue : inputs.issues)
            line("| " + tableCell(issue.error) + " | " + tableCell(joined(issue.nodes, ", ")) + " | High |");
        line();
    }
    line("## 6. Summary & Certification");
    line();
    line("### 6.2 Certification Statement");
    line();
    if (failed) {
        line(
            "This cluster is **NOT CERTIFIED**. Please resolve the issues listed above and re-run "
            "validation.");
    } else {
        line("This cluster is **CERTIFIED** for production GPU workloads as of " + date + ".");
    }
    line();
    line("---");
    line("*Report generated locally.*");
    return md;
}

std::string _appendAdvisorySection(const std::string& markdown, const std::vector<Json>& testResults) {
    if (markdown.find(advisoryHeading) != std::string::npos) return markdown;
    const std::vector<std::string> findings = _buildAdvisoryFindings(markdown, testResults);
    if (findings.empty()) return markdown;
    std::string out = trimmedRight(markdown) + "\n\n" + advisoryHeading + "\n\n" +
                      "These are **non-blocking** findings detected from validation telemetry and report "
                      "content. They should be reviewed before production rollout.\n\n";
    for (const std::string& finding : findings) out += "- " + finding + "\n";
    out += "\n";
    return out;
}

std::vector<std::string> _buildAdvisoryFindings(const std::string& markdown,
                                                const std::vector<Json>& testResults) {
    std::vector<std::string> findings;
    if (auto finding = kernelFinding(markdown, testResults)) findings.push_back(*finding);
    if (auto finding = vramFinding(testResults)) findings.push_back(*finding);
    for (std::string& finding : trainingFindings(testResults)) findings.push_back(std::move(finding));
    if (auto finding = bandwidthFinding(testResults)) findings.push_back(*finding);
    return findings;
}

std::optional<double> _extractVramUsedMb(const Json& metrics, const std::string& rawOutput) {
    std::optional<double> stated =
        _asDouble(metrics.is_object() ? metrics.value("vram_used_mb_avg", Json()) : Json());
    if (!stated) stated = _asDouble(metrics.is_object() ? metrics.value("vram_used_mb", Json()) : Json());
    if (stated && *stated > 0) return stated;

    const QString raw = QString::fromStdString(rawOutput);
    static const QRegularExpression withUnit(
        QStringLiteral(R"(vram[^\n]*used[^\n]*?([0-9]+(?:\.[0-9]+)?)\s*(gib|gb|mib|mb)\b)"),
        QRegularExpression::CaseInsensitiveOption);
    std::optional<double> largest;
    for (auto it = withUnit.globalMatch(raw); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bool ok = false;
        const double number = match.captured(1).toDouble(&ok);
        if (!ok) continue;
        const QString unit = match.captured(2).toLower();
        const double mb =
            (unit == QLatin1String("gb") || unit == QLatin1String("gib")) ? number * 1024 : number;
        largest = largest ? std::max(*largest, mb) : mb;
    }
    if (largest) return largest;

    static const QRegularExpression inBytes(QStringLiteral(R"(vram[^\n]*used[^\n]*?\(b\)\s*[:=]\s*([0-9]+))"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (auto it = inBytes.globalMatch(raw); it.hasNext();) {
        bool ok = false;
        const double bytes = it.next().captured(1).toDouble(&ok);
        if (!ok) continue;
        const double mb = bytes / 1048576;
        largest = largest ? std::max(*largest, mb) : mb;
    }
    return largest;
}

std::optional<double> _asDouble(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (!value.is_string()) return std::nullopt;
    bool ok = false;
    const double parsed = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) return std::nullopt;
    return parsed;
}

}  // namespace local_report
