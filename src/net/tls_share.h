// What every HTTPS transfer of the process shares: the CA store, parsed once for the CA file
// in force rather than once per connection, a TLS session cache, so that a new upstream
// connection can resume an earlier session instead of a full handshake, and the names
// already looked up.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace qvx {

struct TlsShare;

// The share in force. The CA file in force is SSL_CERT_FILE when set, else the system's
// default; when it names another file, or the file changed since it was read, a new share is
// made (sessions verified against the old store are not resumed). Null when none can be made.
std::shared_ptr<TlsShare> current_tls_share();

// Sets up libcurl's easy handle `curl` (a CURL*) to verify peers with the store of `share`
// and to share its TLS sessions and resolved names. `share` must outlive every transfer of
// `curl`.
void attach_tls_share(void* curl, TlsShare& share);

// True when the TLS layer of `curl`'s current connection holds bytes read from the socket
// that no read has taken yet. libcurl reads on only while the TLS layer has decrypted bytes
// waiting, and otherwise waits for the socket; records that were read ahead of need would
// then wait for more bytes to come. False where the TLS layer reads no more than it needs.
bool tls_holds_unread(void* curl);
// The TLS layer's state of `curl`'s current connection, for tls_state_holds_unread: it lives
// as long as that connection. Null for a plain connection, or where the TLS layer's buffer
// cannot be looked into.
void* tls_connection(void* curl);
// tls_holds_unread for the connection whose state `tls` is (null: false).
bool tls_state_holds_unread(void* tls);

// Why the TLS layer last refused a peer's certificate on this thread by a rule of the
// program's own, beyond the TLS library's checks (the leaf must carry a subjectAltName);
// none when it did not. Asking forgets it.
std::optional<std::string> tls_refusal();

// The number of shares made so far in this process (for tests). A share's CA store is read
// at the first TLS handshake that uses it.
int tls_stores_loaded();

}  // namespace qvx
