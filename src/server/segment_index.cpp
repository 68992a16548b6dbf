#include "server/segment_index.h"

#include "core/log.h"
#include "media/sidx.h"
#include "server/context.h"
#include "server/media_common.h"
#include "server/routes.h"

namespace qvx {

namespace detail {

std::shared_ptr<const Json> segment_index(Context& context, const std::string& url,
                                          const UrlParse& parsed) {
    try {
        ExpiringCache<Json>& cache = context.index_cache;
        const double now = cache.now();
        if (auto hit = cache.lookup(url, now)) return hit;

        const UpstreamRequest req = media_request(
            context, url, parsed, {{"Range", "bytes=0-" + std::to_string(INDEX_FETCH_BYTES - 1)}});
        // An upstream that ignores the range sends the whole file: keep only what was asked.
        FetchAllResult r = fetch_all(req, INDEX_FETCH_BYTES, true);
        if (!r.ok) {
            log("index fetch error", describe_fetch(r));
            return nullptr;
        }
        SidxParse table = parse_sidx(r.body);
        if (table.outcome == SidxParse::parse_error) {
            log("sidx parse error", describe(ErrorKind::ValueError, table.error));
            return nullptr;
        }
        if (table.outcome != SidxParse::ok) return nullptr;
        auto payload = std::make_shared<const Json>(segment_index_payload(table.table));
        cache.store(url, payload, now);
        return payload;
    } catch (const std::exception& e) {
        log("index fetch error", describe(e));
        return nullptr;
    }
}

}  // namespace detail

void route_index(Answer& a, const std::string& upstream) {
    const std::optional<UrlParse> parse = allowed_upstream(a, upstream);
    if (!parse) return;
    auto payload = detail::segment_index(a.context(), upstream, *parse);
    if (!payload) {
        a.error(502, "no index");
        return;
    }
    // Numbers read from the upstream's bytes: answered inert like the bytes themselves.
    a.json(*payload, 200, Carries::upstream);
}

}  // namespace qvx
