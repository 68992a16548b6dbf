#include "server/media_common.h"

#include <atomic>

#include "core/log.h"
#include "server/server.h"
#include "net/url.h"

namespace qvx {

namespace {
std::atomic<double> g_media_timeout{MEDIA_TIMEOUT};
}  // namespace

double media_timeout() { return g_media_timeout.load(); }
void set_media_timeout(double seconds) { g_media_timeout.store(seconds); }

UpstreamCheck check_redirect(const std::string& url) {
    try {
        return check_upstream(url);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<UpstreamRequest> player_request(Handler& h, const std::string& upstream) {
    if (upstream.empty()) {
        h.error(400, "missing u");
        return std::nullopt;
    }
    UpstreamCheck check = check_upstream(upstream);
    if (check.failure) throw Error(*check.failure);  // an unreadable URL abandons the request
    if (!check.allowed) {
        h.error(403, "host not allowed");
        return std::nullopt;
    }
    UpstreamRequest req;
    req.url = upstream;
    req.parsed = std::move(check.parse);
    req.headers = {{"User-Agent", "Mozilla/5.0"}, {"Accept", "*/*"}};
    req.timeout = media_timeout();
    req.check_redirect = check_redirect;
    return req;
}

std::string describe_fetch(const FetchAllResult& r) {
    return describe(r.failure == FetchFailure::none ? ErrorKind::HTTPError : ErrorKind::URLError,
                    r.message);
}

}  // namespace qvx
