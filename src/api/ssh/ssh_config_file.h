#pragma once

// The text of an ~/.ssh/config file: its Host blocks, and which of them apply to a host. Free of any
// file or process, so that the reader of the operator's file is checked on any bytes at all.

#include <QByteArray>
#include <map>
#include <string>
#include <vector>

class SshConfigFile {
public:
    struct Entry {
        std::vector<std::string> patterns;
        std::map<std::string, std::string> options;  // lower-cased keyword -> first value in the block
    };

    // The Host blocks in file order. Throws std::runtime_error naming `origin` when the bytes are not
    // valid UTF-8.
    static std::vector<Entry> _parseSshConfigText(const QByteArray& bytes, const std::string& origin);
    static bool _entryMatchesHost(const Entry& entry, const std::string& host);
};
