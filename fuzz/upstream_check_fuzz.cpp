// The upstream host check, judged by libcurl itself: whatever `check_upstream` allows must
// make libcurl connect to a plain host name with an allowed suffix.
//
// Input: a URL; or "<url>\n<location>", where the location is also resolved against the URL
// the way the client follows a redirect, and the target is checked in turn.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "check.h"
#include "net/upstream_check.h"

namespace {

const std::vector<std::string> SUFFIXES = {".googlevideo.com", ".YouTube.com", ".localhost", ""};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_allowed_suffix(const std::string& host) {
    const std::string low = lower(host);
    for (const std::string& suffix : SUFFIXES)
        if (!suffix.empty() && low.size() > suffix.size() &&
            low.compare(low.size() - suffix.size(), suffix.size(), lower(suffix)) == 0)
            return true;
    return false;
}

struct Free {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
    void operator()(char* s) const { curl_free(s); }
};
using Url = std::unique_ptr<CURLU, Free>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    return std::string(std::unique_ptr<char, Free>(raw).get());
}

// A fresh parse of `text` with the flags libcurl uses for a URL given as text
// (CURLOPT_URL): independent of the one the check made.
Url fresh_parse(const std::string& text) {
    Url u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return u;
}

// No reading of `host` as an address: neither family, nor the short and numeric IPv4
// forms that inet_aton takes.
bool no_address(const std::string& host) {
    unsigned char buf[16];
    in_addr v4;
    return inet_pton(AF_INET6, host.c_str(), buf) != 1 && inet_aton(host.c_str(), &v4) == 0;
}

bool plain_chars(const std::string& host) {
    if (host.empty() || host.front() == '.' || host.back() == '.') return false;
    for (const char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// The host that a transfer given `u` would connect to, by every reading libcurl offers.
void check_connect_host(CURLU* u) {
    const auto host = part(u, CURLUPART_HOST);
    FUZZ_CHECK(host.has_value());
    FUZZ_CHECK(has_allowed_suffix(*host));
    FUZZ_CHECK(plain_chars(*host));
    FUZZ_CHECK(no_address(*host));
    FUZZ_CHECK(!part(u, CURLUPART_ZONEID));
    FUZZ_CHECK(!part(u, CURLUPART_USER));
    FUZZ_CHECK(!part(u, CURLUPART_PASSWORD));
    // Decoded and converted to its ASCII form, the name stays the same.
    FUZZ_CHECK(part(u, CURLUPART_HOST, CURLU_URLDECODE) == host);
    FUZZ_CHECK(part(u, CURLUPART_HOST, CURLU_PUNYCODE) == host);
}

// Checks `url` and returns the allowed parse, for a redirect to be resolved against it.
std::shared_ptr<CURLU> check(const std::string& url) {
    qvx::UpstreamCheck result;
    try {
        result = qvx::check_upstream(url, SUFFIXES);
    } catch (const qvx::Error&) {
        return nullptr;  // an unreadable bracketed authority: refused before any parse
    }
    if (!result.allowed) {
        FUZZ_CHECK(!result.parse.handle);
        return nullptr;
    }
    CURLU* checked = result.parse.handle.get();
    if (!checked) {
        // Nothing is fetched: either the URL names no scheme, or libcurl cannot read it.
        if (!result.parse.no_scheme) {
            Url u(curl_url());
            FUZZ_CHECK(curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK);
        }
        return nullptr;
    }
    FUZZ_CHECK(url.find('\0') == std::string::npos);
    check_connect_host(checked);

    // The same text parsed afresh, as a transfer given the URL as text would.
    Url fresh = fresh_parse(url);
    FUZZ_CHECK(fresh != nullptr);
    check_connect_host(fresh.get());
    FUZZ_CHECK(part(fresh.get(), CURLUPART_HOST) == part(checked, CURLUPART_HOST));
    FUZZ_CHECK(part(fresh.get(), CURLUPART_PORT) == part(checked, CURLUPART_PORT));

    // The text a transfer records for the handle it is given (its effective URL) reads back
    // to the same host.
    const auto text = part(checked, CURLUPART_URL);
    FUZZ_CHECK(text.has_value());
    Url again = fresh_parse(*text);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(part(again.get(), CURLUPART_HOST) == part(checked, CURLUPART_HOST));
    return result.parse.handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lf = input.find('\n');
    const std::string url(input.substr(0, lf));
    const std::shared_ptr<CURLU> from = check(url);
    if (lf == std::string_view::npos || !from) return 0;
    // A redirect: resolved by libcurl against the allowed URL, then checked like any URL.
    if (const auto target = qvx::curl_resolve(from.get(), input.substr(lf + 1))) check(*target);
    return 0;
}
