#pragma once

// TLS for server_kit servers (OpenSSL through Boost.Asio's SSL stream). A separate library, so that a
// server that never serves TLS (the node agent) does not link OpenSSL.

#include <memory>
#include <string>

namespace server_kit {

class StreamLayer;

// A TLS layer with the certificate chain and private key of these PEM files; throws
// std::runtime_error naming the file when one cannot be used.
std::shared_ptr<const StreamLayer> tlsLayer(const std::string& certificateChainFile,
                                            const std::string& privateKeyFile);

}  // namespace server_kit
