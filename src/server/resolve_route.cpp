// The /resolve route: the resolve payload for the video id "v". Its answer also starts the
// warm-up of the upstream hosts the player will read first.
#include <set>

#include "core/log.h"
#include "net/query.h"
#include "net/upstream_check.h"
#include "server/context.h"
#include "server/routes.h"

namespace qvx {

namespace {

// The upstream address in `field` of `payload`: a format's "url", or for "hls" the
// upstream master behind the local /hls address (its "u"). Empty when there is none.
std::string upstream_of(const Json& payload, const char* field) {
    auto it = payload.find(field);
    if (it == payload.end()) return {};
    if (it->is_string()) return first_value(parse_query(it->get<std::string>()), "u");
    if (!it->is_object()) return {};
    auto url = it->find("url");
    return url != it->end() && url->is_string() ? url->get<std::string>() : std::string();
}

// One connection opened in the background to each distinct allowed host of the formats a
// player reads first (progressive, the default video and audio, and the HLS master), unless
// the pool holds one. Never waits.
void warm_hosts(Context& context, const Json& payload) {
    std::set<std::string> seen;
    for (const char* field : {"progressive", "video", "audio", "hls"}) {
        const std::string url = upstream_of(payload, field);
        if (url.empty()) continue;
        UpstreamCheck check;
        try {
            check = check_upstream(url, context.settings.proxy_suffixes);
        } catch (const std::exception&) {
            continue;
        }
        if (!check.allowed || !check.parse.handle) continue;
        std::string key = pool_key(check.parse.handle.get());
        if (key.empty() || !seen.insert(key).second) continue;
        context.pool.warm(WarmTarget{std::move(key), std::move(check.parse)});
    }
}

}  // namespace

void route_resolve(Answer& a, const QueryParams& params) {
    std::string id = first_value(params, "v");
    if (id.empty()) {
        a.error(400, "missing v");
        return;
    }
    std::shared_ptr<const Json> payload;
    try {
        payload = a.context().resolver.resolve(id);
    } catch (const std::exception& e) {
        log("resolve error", id, describe(e));
        a.error(502, message_of(e));
        return;
    }
    warm_hosts(a.context(), *payload);
    a.json(*payload);
}

}  // namespace qvx
