// TLS server configuration: a PEM certificate chain and private key, ALPN "h2,http/1.1".
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"

namespace halvex::server {

// Opaque; shared by the accept loop and every TLS connection.
class TlsConfig;

// Loads every certificate of `cert_path` in file order and the first private key of
// `key_path`, with no client authentication. Errors (Internal) carry "Failed to open TLS cert
// {}: {}", "Failed to open TLS key {}: {}", "No private key found in TLS key file", or the
// TLS library's reason. Logs "TLS enabled" on success.
Result<std::shared_ptr<const TlsConfig>> load_tls_config(const std::string& cert_path,
                                                         const std::string& key_path);

}  // namespace halvex::server
