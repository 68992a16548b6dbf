// The URL helpers the routes trust: the upstream host check, reference resolution against a
// playlist's URL, and the routing path of a request target.
//
// Input: "<base>\n<reference>"; without a line feed the whole input is the reference and
// the base is a typical playlist URL. Each text is also used as a URL and as a target.
#include <curl/curl.h>

#include <boost/url/parse.hpp>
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
#include "net/uri.h"

namespace {

constexpr std::string_view DEFAULT_BASE =
    "https://r4---sn-a1b2.googlevideo.com/api/manifest/hls_playlist/id/7/index.m3u8?sig=x";

const std::vector<std::string> SUFFIXES = {".googlevideo.com", ".YouTube.com", ""};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool has_allowed_suffix(const std::string& host) {
    for (const std::string& suffix : SUFFIXES)
        if (!suffix.empty() && host.size() >= suffix.size() &&
            host.compare(host.size() - suffix.size(), suffix.size(), lower(suffix)) == 0)
            return true;
    return false;
}

template <class F>
auto or_error(F f) -> std::optional<decltype(f())> {
    try {
        return f();
    } catch (const qvx::Error&) {
        return std::nullopt;  // an unreadable bracketed authority, the one refusal allowed
    }
}

// The host libcurl connects to for `url`, lower-cased and without IPv6 brackets, when it
// reads the URL the way a transfer does and finds an http or https scheme there.
std::optional<std::string> curl_host(const std::string& url) {
    struct Free {
        void operator()(CURLU* u) const { curl_url_cleanup(u); }
        void operator()(char* s) const { curl_free(s); }
    };
    std::unique_ptr<CURLU, Free> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) return std::nullopt;
    const std::string scheme = lower(std::unique_ptr<char, Free>(raw).get());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return std::nullopt;
    std::string host = lower(std::unique_ptr<char, Free>(raw).get());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return host;
}

void check_host(const std::string& url) {
    const auto host = or_error([&] { return qvx::url_host(url); });
    const auto allowed = or_error([&] { return qvx::host_allowed(url, SUFFIXES); });
    FUZZ_CHECK(host.has_value() == allowed.has_value());
    if (!host) return;
    FUZZ_CHECK(lower(*host) == *host);
    // A NUL byte would end the URL early for libcurl: such a URL is never allowed. Beyond
    // the suffix, the check also wants a plain host name (upstream_check_fuzz.cpp holds the
    // finer properties).
    if (*allowed)
        FUZZ_CHECK(url.find('\0') == std::string::npos && has_allowed_suffix(*host) &&
                   qvx::plain_host_name(*host));
    if (url.find('\0') != std::string::npos || !has_allowed_suffix(*host)) FUZZ_CHECK(!*allowed);
    // What the check lets through, the transfer sends to a host with an allowed suffix.
    if (*allowed) {
        if (const auto connects_to = curl_host(url)) FUZZ_CHECK(has_allowed_suffix(*connects_to));
    }
}

// On a strictly valid reference the lenient splitter agrees with Boost.URL.
void check_split(std::string_view text) {
    const auto strict = boost::urls::parse_uri_reference(text);
    if (!strict) return;
    // Boost.URL 1.81 accepts an authority followed by a path that does not begin with "/"
    // ("//a@b:1@c/p" gives the authority "a@b:1" and the path "@c/p"); such text is not a
    // valid reference, so there is nothing to agree with.
    if (strict->has_authority() && !strict->encoded_path().empty() &&
        !strict->encoded_path().starts_with('/'))
        return;
    const qvx::UrlParts p = qvx::split_url(text);
    FUZZ_CHECK(p.scheme == strict->scheme());
    FUZZ_CHECK(p.has_authority == strict->has_authority());
    if (p.has_authority) FUZZ_CHECK(p.authority == strict->encoded_authority());
    FUZZ_CHECK(p.path == strict->encoded_path());
    FUZZ_CHECK(p.has_query == strict->has_query());
    if (p.has_query) FUZZ_CHECK(p.query == strict->encoded_query());
    FUZZ_CHECK(p.has_fragment == strict->has_fragment());
    if (p.has_fragment) FUZZ_CHECK(p.fragment == strict->encoded_fragment());
    FUZZ_CHECK(qvx::join_url(p) == text);
    if (p.has_authority) {
        const std::string host = qvx::url_host(text);
        const auto type = strict->host_type();
        const bool literal =
            type == boost::urls::host_type::ipv6 || type == boost::urls::host_type::ipvfuture;
        FUZZ_CHECK(host ==
                   lower(literal ? strict->encoded_host_address() : strict->encoded_host()));
    }
}

void check_route_path(std::string_view target) {
    const auto path = or_error([&] { return qvx::route_path(target); });
    if (!path) return;
    FUZZ_CHECK(qvx::split_url(target).path.starts_with(*path));
    const auto last_slash = path->rfind('/');
    FUZZ_CHECK(path->find(';', last_slash == std::string::npos ? 0 : last_slash) ==
               std::string::npos);
}

bool same_scheme(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

void check_resolve(std::string_view base, std::string_view ref) {
    const auto result = or_error([&] { return qvx::resolve_reference(base, ref); });
    if (!result) return;
    // A relative reference keeps the base's host; only a reference with an authority or a
    // scheme of its own can name another.
    const qvx::UrlParts r = qvx::split_url(ref);
    const bool own_scheme =
        !r.scheme.empty() && !same_scheme(r.scheme, qvx::split_url(base).scheme);
    const std::string_view host_from = (own_scheme || r.has_authority) ? ref : base;
    FUZZ_CHECK(qvx::url_host(*result) == qvx::url_host(host_from));
    if (!own_scheme)
        FUZZ_CHECK(same_scheme(qvx::split_url(*result).scheme, qvx::split_url(base).scheme));
    check_host(*result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view base = DEFAULT_BASE;
    std::string_view ref = input;
    if (const auto lf = input.find('\n'); lf != std::string_view::npos) {
        base = input.substr(0, lf);
        ref = input.substr(lf + 1);
    }
    for (const std::string_view text : {base, ref}) {
        check_host(std::string(text));
        check_split(text);
        check_route_path(text);
    }
    check_resolve(base, ref);
    return 0;
}
