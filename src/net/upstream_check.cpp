#include "net/upstream_check.h"

#include "core/ascii.h"
#include "net/uri.h"

namespace qvx {

namespace {

constexpr auto npos = std::string_view::npos;

bool ends_with_suffix(std::string_view host, const std::vector<std::string>& suffixes) {
    for (const std::string& suffix : suffixes) {
        if (suffix.empty()) continue;  // would admit every host
        if (host.size() >= suffix.size() &&
            iequals(host.substr(host.size() - suffix.size()), suffix))
            return true;
    }
    return false;
}

// A label that libcurl (like inet_aton) reads as a number: decimal, octal or "0x" hex.
bool numeric_label(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (const char c : label.substr(2))
            if (!ascii_hex(c)) return false;
        return true;
    }
    for (const char c : label)
        if (!ascii_digit(c)) return false;
    return !label.empty();
}

}  // namespace

bool plain_host_name(std::string_view host) {
    if (host.empty()) return false;
    std::size_t label_start = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            if (i == label_start) return false;  // an empty label
            label_start = i + 1;
            continue;
        }
        const char c = host[i];
        if (!(ascii_alpha(c) || ascii_digit(c) || c == '-')) return false;
    }
    const auto dot = host.rfind('.');
    return !numeric_label(dot == npos ? host : host.substr(dot + 1));
}

UpstreamCheck check_upstream(std::string_view url, const std::vector<std::string>& suffixes) {
    UpstreamCheck out;
    Result<std::string> read = host_of(url);
    if (!read) {
        out.failure = read.failure();
        return out;
    }
    const std::string& host = *read;
    if (!ends_with_suffix(host, suffixes) || !plain_host_name(host)) return out;
    // A NUL byte would end the URL early for libcurl; a backslash is read as a path
    // separator by some parsers and as part of the user information by others.
    if (url.find('\0') != npos || url.find('\\') != npos) return out;
    // User information, and bracketed literals (an IPv6 address, IPvFuture).
    if (split_url(url).authority.find_first_of("@[") != npos) return out;

    out.parse = curl_parse(url);
    if (!out.parse.handle) {
        out.allowed = true;  // nothing can be fetched from it; the client says why
        return out;
    }
    // The host that the transfer will connect to, read from the parse it is handed.
    CURLU* parsed = out.parse.handle.get();
    const std::optional<std::string> curl_host = curl_part(parsed, UrlPart::host);
    if (!curl_host || !iequals(*curl_host, host) || !plain_host_name(*curl_host) ||
        !ends_with_suffix(*curl_host, suffixes) || curl_part(parsed, UrlPart::zone_id) ||
        curl_part(parsed, UrlPart::user) || curl_part(parsed, UrlPart::password) ||
        curl_part(parsed, UrlPart::options)) {
        out.parse = {};
        return out;
    }
    out.allowed = true;
    return out;
}

bool host_allowed(std::string_view url, const std::vector<std::string>& suffixes) {
    UpstreamCheck check = check_upstream(url, suffixes);
    if (check.failure) throw Error(*check.failure);
    return check.allowed;
}

}  // namespace qvx
