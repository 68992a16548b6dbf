// What every HTTPS transfer of the process shares: the CA store, parsed once for the CA
// file in force rather than once per request, and a TLS session cache, so that a fresh
// upstream connection can resume an earlier session instead of a full handshake.
#pragma once

#include <memory>
#include <string>

typedef void CURL;

namespace qvx {

struct TlsShare;

// Attaches the shared CA store and session cache to `curl` for one transfer and returns
// what keeps them alive until the transfer ends. The CA file in force is SSL_CERT_FILE
// when set, else the HTTP library's default bundle and directory; when it names another
// file, or the file changed since it was read, a new store and a new session cache are
// made (sessions verified against the old store are not resumed).
std::shared_ptr<TlsShare> attach_tls_share(CURL* curl);

// The number of CA stores made so far in this process (for tests). A store is read at the
// first TLS handshake that uses it.
int tls_stores_loaded();

}  // namespace qvx
