#pragma once

// The credential every caller but "/health" must present: written by the application at deploy time
// into a file only the agent's user can read, named by ZARVO_AGENT_CREDENTIAL_FILE.

#include <string>

namespace agent {

// Reads the credential (surrounding white space dropped). Throws std::invalid_argument naming the
// file, never its content, when it cannot be read, is readable or writable by other users, or is too
// short to be a credential at all.
std::string loadCredential(const std::string& path);

// Without a credential the agent serves this host alone: a loopback address is kept, anything else
// becomes 127.0.0.1.
bool isLoopbackAddress(const std::string& address);

}  // namespace agent
