#include "server/segment_index.h"

#include <memory>
#include <string>

#include "core/ascii.h"
#include "core/handle.h"
#include "core/log.h"
#include "media/sidx.h"
#include "net/client.h"
#include "net/curl_url.h"
#include "server/context.h"
#include "server/media_common.h"
#include "server/routes.h"

namespace qvx {

namespace {

// The key under which the table of an upstream URL is cached: the URL as the host check's
// parse `parsed` prints it back (dot segments removed), with its host in lower case, without
// a fragment and without a port that is the scheme's default, so that spellings the upstream
// is asked for alike ("/a/../n.mp4" and "/n.mp4") share one entry. `url` as received when
// that parse has no handle.
std::string index_cache_key(const std::string& url, const UrlParse& parsed) {
    return normalised_url(parsed).value_or(url);
}

// The SegmentIndexPayload of `url` as JSON text, from the context's index cache or freshly
// read (fetched through `parsed`, the parse of `url` that the host check made, by `client`);
// null when there is no table. Never throws: every failure is logged and ends in null.
std::shared_ptr<const std::string> segment_index(Context& context, UpstreamClient& client,
                                                 const std::string& url, const UrlParse& parsed) {
    try {
        ExpiringCache<std::string>& cache = context.index_cache;
        const double now = cache.now();
        const std::string key = index_cache_key(url, parsed);
        if (auto hit = cache.lookup(key, now)) return hit;

        const UpstreamRequest req = media_request(
            context, url, parsed, {{"Range", "bytes=0-" + std::to_string(INDEX_FETCH_BYTES - 1)}});
        // An upstream that ignores the range sends the whole file: keep only what was asked.
        FetchAllResult r = client.fetch_all(req, INDEX_FETCH_BYTES, true);
        if (r.failure) {
            log("index fetch error", describe_fetch(*r.failure));
            return nullptr;
        }
        SidxParse table = parse_sidx(r.body);
        std::string().swap(r.body);  // the fetched bytes are no longer needed
        if (table.outcome == SidxParse::parse_error) {
            log("sidx parse error", describe(ErrorKind::ValueError, table.error));
            return nullptr;
        }
        if (table.outcome != SidxParse::ok) return nullptr;
        // Kept as the answer's text: the cache counts the bytes it holds.
        auto payload = std::make_shared<const std::string>(segment_index_text(table.table));
        cache.store(key, payload, now, payload->capacity());
        return payload;
    } catch (const std::exception& e) {
        log("index fetch error", describe(e));
        return nullptr;
    }
}

}  // namespace

void route_index(Answer& a, const std::string& upstream) {
    const std::optional<UrlParse> parse = allowed_upstream(a, upstream);
    if (!parse) return;
    auto payload = segment_index(a.context(), a.upstream(), upstream, *parse);
    if (!payload) {
        a.error(502, "no index");
        return;
    }
    // Numbers read from the upstream's bytes: answered inert like the bytes themselves.
    a.json_text(*payload, 200, Carries::upstream);
}

}  // namespace qvx
