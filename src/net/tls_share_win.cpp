// The Windows counterpart of tls_share_posix.cpp. libcurl makes the TLS with the system's
// (Schannel), which takes no CA store from the program: each new connection reads the CA file
// itself when SSL_CERT_FILE names one, and uses the system store otherwise. What is shared is
// the rest: the TLS session cache and the resolved names, renewed like the POSIX share when the CA file in force is another one or has changed, so that no
// session verified against an older CA file is resumed.
#include "net/tls_share.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "core/process.h"
#include "net/curl_share.h"
#include "core/win_text.h"

namespace qvx {

struct TlsShare {
    std::string file;  // the CA file, "" for the system store
    WIN32_FILE_ATTRIBUTE_DATA seen{};
    CurlShare sessions;  // TLS sessions and resolved names
};

namespace {

std::atomic<int> g_loaded{0};

bool same_file(const WIN32_FILE_ATTRIBUTE_DATA& a, const WIN32_FILE_ATTRIBUTE_DATA& b) {
    return a.nFileSizeHigh == b.nFileSizeHigh && a.nFileSizeLow == b.nFileSizeLow &&
           CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime) == 0 &&
           CompareFileTime(&a.ftCreationTime, &b.ftCreationTime) == 0;
}

std::shared_ptr<TlsShare> make_share(const std::string& file,
                                     const WIN32_FILE_ATTRIBUTE_DATA& seen) {
    auto s = std::make_shared<TlsShare>();
    s->file = file;
    s->seen = seen;
    if (!s->sessions.get()) return nullptr;
    ++g_loaded;
    return s;
}

}  // namespace

std::shared_ptr<TlsShare> current_tls_share() {
    static std::mutex mu;
    static std::shared_ptr<TlsShare> current;

    std::string file = env("SSL_CERT_FILE");
    WIN32_FILE_ATTRIBUTE_DATA seen{};
    if (!file.empty()) GetFileAttributesExW(win::widen(file).c_str(), GetFileExInfoStandard, &seen);

    std::lock_guard<std::mutex> lock(mu);
    if (!current || current->file != file || !same_file(current->seen, seen))
        current = make_share(file, seen);
    return current;
}

void attach_tls_share(CURL* curl, TlsShare& share) {
    curl_easy_setopt(curl, CURLOPT_SHARE, share.sessions.get());
    // A CA file, when named, replaces the system store for each new connection.
    curl_easy_setopt(curl, CURLOPT_CAINFO, share.file.empty() ? nullptr : share.file.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

// Schannel holds what it has read in buffers that libcurl itself looks at before it waits.
bool tls_holds_unread(CURL*) { return false; }

// Schannel's buffers are libcurl's own: no state of it is handed out.
void* tls_connection(CURL*) { return nullptr; }
bool tls_state_holds_unread(void*) { return false; }

// Schannel, and libcurl's own check against a named CA file, still match the subject CN of a
// certificate without a subjectAltName: the rule of tls_share_posix.cpp is not enforced here.
std::optional<std::string> tls_refusal() { return std::nullopt; }

int tls_stores_loaded() { return g_loaded.load(); }

}  // namespace qvx
