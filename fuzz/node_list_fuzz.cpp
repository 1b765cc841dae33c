// The node-list file the operator chooses: any bytes at all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "page/ip_list_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::optional<IpUploadDraft> draft;
    std::optional<std::string> error;
    const ParsedIpFile parsed = IpListFile::_applyChosenFile("nodes.txt", bytes, draft, error);
    for (const auto& entry : parsed.accepted) {
        // An accepted entry is one address or host name: no comment, no second column, no blank.
        if (entry.empty() || entry.find_first_of("#, \t\r\n") != std::string::npos) std::abort();
    }
    if (!parsed.invalid.empty() && !error) std::abort();
    if (draft && draft->ips != parsed.accepted) std::abort();
    return 0;
}
