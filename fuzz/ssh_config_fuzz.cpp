// The operator's ~/.ssh/config: any bytes at all, its Host patterns matched against node addresses.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "api/ssh/ssh_config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::vector<SshConfigFile::Entry> entries;
    try {
        entries = SshConfigFile::_parseSshConfigText(bytes, "config");
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& entry : entries) {
        for (const char* host : {"10.0.0.7", "gpu-node-01", "*", ""})
            (void)SshConfigFile::_entryMatchesHost(entry, host);
        // A pattern matched against itself reaches the expression code with what the file holds.
        if (!entry.patterns.empty()) (void)SshConfigFile::_entryMatchesHost(entry, entry.patterns.front());
    }
    return 0;
}
