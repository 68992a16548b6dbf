/*
 * Wraps libcurl's URL API: a parse is a shared CURLU handle, or a message saying why there is
 * none, and copies of a UrlParse share that one handle unless curl_copy duplicates it. Resolving
 * and normalising work on a duplicate of the handle, so the parse they are given stays unchanged.
 */
#include "net/curl_url.h"

#include <curl/curl.h>

#include "core/ascii.h"
#include "core/handle.h"
#include "net/uri.h"

namespace qvx {

namespace {

constexpr auto npos = std::string_view::npos;

CURLUPart curl_part_id(UrlPart part) {
    switch (part) {
        case UrlPart::url: return CURLUPART_URL;
        case UrlPart::scheme: return CURLUPART_SCHEME;
        case UrlPart::user: return CURLUPART_USER;
        case UrlPart::password: return CURLUPART_PASSWORD;
        case UrlPart::options: return CURLUPART_OPTIONS;
        case UrlPart::host: return CURLUPART_HOST;
        case UrlPart::zone_id: return CURLUPART_ZONEID;
        case UrlPart::port: return CURLUPART_PORT;
    }
    // Reached only for a value outside the enum's named parts.
    return CURLUPART_URL;
}

}  // namespace

UrlParse curl_parse(std::string_view url) {
    UrlParse out;
    // A URL with no scheme is refused before libcurl sees it, and flagged so that a caller can
    // tell this case from a malformed URL.
    if (split_url(url).scheme.empty()) {
        out.no_scheme = true;
        out.message = "unknown url type: '" + std::string(url) + "'";
        return out;
    }
    std::shared_ptr<CURLU> handle(curl_url(), curl_url_cleanup);
    if (!handle) {
        out.message = "out of memory";
        return out;
    }
    // libcurl reads a C string: a NUL byte would end the URL early.
    if (url.find('\0') != npos) {
        out.message = "URL rejected: Malformed input to a URL function";
        return out;
    }
    const std::string text(url);
    const CURLUcode rc =
        curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        out.message = std::string("URL rejected: ") + curl_url_strerror(rc);
        return out;
    }
    out.handle = std::move(handle);
    return out;
}

UrlParse curl_copy(const UrlParse& parsed) {
    UrlParse out;
    out.no_scheme = parsed.no_scheme;
    out.message = parsed.message;
    if (!parsed.handle) return out;
    out.handle.reset(curl_url_dup(parsed.handle.get()), curl_url_cleanup);
    if (!out.handle) out.message = "out of memory";
    return out;
}

std::optional<std::string> curl_resolve(CURLU* base, std::string_view ref) {
    if (ref.find('\0') != npos) return std::nullopt;
    CPtr<CURLU, curl_url_cleanup> resolved(curl_url_dup(base));
    if (!resolved) return std::nullopt;
    const std::string text(ref);
    if (curl_url_set(resolved.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return std::nullopt;
    return curl_part(resolved.get(), UrlPart::url);
}

std::optional<std::string> curl_part(CURLU* url, UrlPart part) {
    char* raw = nullptr;
    if (curl_url_get(url, curl_part_id(part), &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    // Takes ownership so that the libcurl string is freed once it has been copied.
    CPtr<char, curl_free> owned(raw);
    return std::string(raw);
}

std::optional<std::string> normalised_url(const UrlParse& parsed) {
    if (!parsed.handle) return std::nullopt;
    CPtr<CURLU, curl_url_cleanup> copy(curl_url_dup(parsed.handle.get()));
    if (!copy) return std::nullopt;
    // The fragment never reaches the upstream, and a host name (plain ASCII, as the host
    // check demands) is the same name in any letter case.
    if (curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) return std::nullopt;
    const std::optional<std::string> host = curl_part(copy.get(), UrlPart::host);
    if (!host ||
        curl_url_set(copy.get(), CURLUPART_HOST, ascii_lower(*host).c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    char* text = nullptr;
    if (curl_url_get(copy.get(), CURLUPART_URL, &text, CURLU_NO_DEFAULT_PORT) != CURLUE_OK || !text)
        return std::nullopt;
    CPtr<char, curl_free> owned(text);
    return std::string(text);
}

}  // namespace qvx
