#include "server/segment_index.h"

#include "core/log.h"
#include "server/media_common.h"
#include "server/routes.h"
#include "server/server.h"
#include "media/sidx.h"
#include "net/url.h"

namespace qvx {

ExpiringCache<Json>& index_cache() {
    static ExpiringCache<Json> cache;
    return cache;
}

namespace detail {

std::shared_ptr<const Json> segment_index(const std::string& url) {
    return segment_index(url, curl_parse(url));
}

std::shared_ptr<const Json> segment_index(const std::string& url, const UrlParse& parsed) {
    try {
        ExpiringCache<Json>& cache = index_cache();
        const double now = cache.now();
        if (auto hit = cache.lookup(url, now)) return hit;

        UpstreamRequest req;
        req.url = url;
        req.parsed = parsed;
        req.headers = {{"User-Agent", "Mozilla/5.0"}, {"Range", "bytes=0-1500000"}};
        req.timeout = media_timeout();
        req.check_redirect = check_redirect;
        // An upstream that ignores the range sends the whole file: keep only what was asked.
        FetchAllResult r = fetch_all(req, INDEX_FETCH_BYTES, true);
        if (!r.ok) {
            log("index fetch error", describe_fetch(r));
            return nullptr;
        }
        SidxParse parsed = parse_sidx(r.body);
        if (parsed.outcome == SidxParse::parse_error) {
            log("sidx parse error", describe(ErrorKind::ValueError, parsed.error));
            return nullptr;
        }
        if (parsed.outcome != SidxParse::ok) return nullptr;
        auto payload = std::make_shared<const Json>(segment_index_payload(parsed.table));
        cache.store(url, payload, now);
        return payload;
    } catch (const std::exception& e) {
        log("index fetch error", describe(e));
        return nullptr;
    }
}

}  // namespace detail

void route_index(Handler& h, const std::string& upstream) {
    const UpstreamCheck check = check_upstream(upstream);
    if (check.failure) throw Error(*check.failure);  // an unreadable URL abandons the request
    if (!check.allowed) {
        h.error(403, "host not allowed");
        return;
    }
    auto payload = detail::segment_index(upstream, check.parse);
    if (!payload) {
        h.error(502, "no index");
        return;
    }
    h.json(*payload);
}

}  // namespace qvx
