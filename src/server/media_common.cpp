/*
 * Builds the upstream GETs of the media routes behind the host check. player_request and
 * refreshed_request run check_upstream and pass its parse to media_request, which adds the
 * headers, the time-outs and a redirect check. Of these, only allowed_upstream and player_request
 * answer refusals themselves.
 */
#include "server/media_common.h"

#include "core/log.h"
#include "net/upstream_check.h"
#include "server/context.h"

namespace qvx {

UpstreamRequest media_request(const Context& context, const std::string& url, UrlParse parsed,
                              const Headers& headers) {
    UpstreamRequest req;
    req.url = url;
    req.parsed = std::move(parsed);
    req.headers.reserve(headers.size() + 1);
    // User-Agent goes first and the caller's headers follow; the reserve fits exactly these.
    req.headers.emplace_back("User-Agent", MEDIA_USER_AGENT);
    req.headers.insert(req.headers.end(), headers.begin(), headers.end());
    req.timeout = context.services.media_timeout;
    // The head deadline is io_timeout counted in seconds.
    req.head_deadline = std::chrono::duration<double>(context.services.io_timeout).count();
    // The settings outlive every request of the server that holds them.
    req.check_redirect = [&suffixes = context.settings.proxy_suffixes](const std::string& target) {
        // A target whose check throws gives a default-constructed UpstreamCheck rather than an
        // exception.
        try {
            return check_upstream(target, suffixes);
        } catch (const std::exception&) {
            return UpstreamCheck{};
        }
    };
    return req;
}

std::optional<UrlParse> allowed_upstream(Answer& a, const std::string& upstream) {
    UpstreamCheck check = check_upstream(upstream, a.context().settings.proxy_suffixes);
    if (check.failure) throw Error(*check.failure);  // an unreadable URL abandons the request
    if (!check.allowed) {
        a.error(403, "host not allowed");
        return std::nullopt;
    }
    return std::move(check.parse);
}

std::optional<UpstreamRequest> player_request(Answer& a, const std::string& upstream) {
    if (upstream.empty()) {
        a.error(400, "missing u");
        return std::nullopt;
    }
    std::optional<UrlParse> parse = allowed_upstream(a, upstream);
    if (!parse) return std::nullopt;
    return media_request(a.context(), upstream, std::move(*parse), {{"Accept", "*/*"}});
}

std::optional<UpstreamRequest> refreshed_request(const Context& context, const std::string& url) {
    UpstreamCheck check;
    try {
        check = check_upstream(url, context.settings.proxy_suffixes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Any failure here, including a parse without a handle, gives none without answering, so the
    // caller can keep its earlier request.
    if (check.failure || !check.allowed || !check.parse.handle) return std::nullopt;
    return media_request(context, url, std::move(check.parse), {{"Accept", "*/*"}});
}

std::string describe_fetch(const FetchError& failure) {
    // Only a status failure counts as an HTTP error; every other kind, such as too_large, is a URL
    // error.
    return describe(
        failure.kind == FetchFailure::status ? ErrorKind::HTTPError : ErrorKind::URLError,
        failure.message);
}

}  // namespace qvx
