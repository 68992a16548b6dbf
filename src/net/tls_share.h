// What every HTTPS connection of the process shares: the CA store, parsed once for the CA
// file in force rather than once per request, a TLS session cache, so that a fresh upstream
// connection can resume an earlier session instead of a full handshake, and the names
// already looked up. Where the TLS is the program's own (POSIX), also one TLS context for
// all connections: making one costs more than a tenth of a millisecond of CPU.
#pragma once

#include <memory>
#include <string>

#include "net/upstream_conn.h"

namespace qvx {

struct TlsShare;

// The share in force. The CA file in force is SSL_CERT_FILE when set, else the system's
// default; when it names another file, or the file changed since it was read, a new share is
// made (sessions verified against the old store are not resumed). Null when none can be made.
std::shared_ptr<TlsShare> current_tls_share();

// Sets up the connect-only handle `curl`, before it connects to `url` (a copy of the target's
// parse, which this may change), with what it takes from `share`. With `https`, the
// connection is to carry TLS: POSIX connects plain TCP to the https port and makes the TLS
// itself afterwards (start_tls); Windows has libcurl make it with the system's TLS.
void prepare_connect(CURL* curl, CURLU* url, bool https, TlsShare& share);

// Whether libcurl makes the TLS of an https connection and reads its bytes (Windows).
bool tls_in_library();

// The TLS connection over `c`, which prepare_connect set up for https. `timeout` bounds each
// wait of the handshake. On failure returns null and sets `message`.
std::unique_ptr<UpstreamConn> start_tls(Connected c, std::shared_ptr<TlsShare> share,
                                        double timeout, std::string& message);

// The number of shares made so far in this process (for tests). A share's CA store is read
// at the first TLS handshake that uses it.
int tls_stores_loaded();

}  // namespace qvx
