#include "cloud/store_paths.h"

namespace zarvo_cloud {

namespace fs = std::filesystem;

std::optional<fs::path> safeRelativePath(const std::string& text) {
    if (text.empty() || text.size() > 4096 || text.front() == '/') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find('/', start), text.size());
        const auto segment = text.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
            return std::nullopt;
        }
        out /= segment;
        start = end + 1;
    }
    return out;
}

std::optional<fs::path> resolveInside(const fs::path& root, const fs::path& relative) {
    std::error_code ec;
    auto base = fs::weakly_canonical(root, ec);
    if (ec) return std::nullopt;
    if (base.filename().empty()) base = base.parent_path();
    const auto full = fs::weakly_canonical(base / relative, ec);
    if (ec) return std::nullopt;
    // Compare whole segments: /store/models/a must not accept /store/models/ab.
    auto b = base.begin();
    auto f = full.begin();
    for (; b != base.end(); ++b, ++f) {
        if (f == full.end() || *b != *f) return std::nullopt;
    }
    return full;
}

}  // namespace zarvo_cloud
