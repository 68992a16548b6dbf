#include "resolve/resolver.h"

#include "core/log.h"
#include "core/settings.h"
#include "extractor/update.h"
#include "net/url.h"

namespace qvx {

ResolverServices& resolver_services() {
    static ResolverServices s{
        [](const std::string& url, const Json& opts) { return qvx::extract(url, opts); },
        [] { return forced_update(); },
    };
    return s;
}

ExpiringCache<Json>& resolve_cache() {
    static ExpiringCache<Json> cache;
    return cache;
}

namespace detail {

Json ydl_opts(const std::vector<std::string>& clients) {
    Json opts = Json::object();
    opts["quiet"] = true;
    opts["no_warnings"] = true;
    opts["noplaylist"] = true;
    opts["skip_download"] = true;
    Json youtube = Json::object();
    youtube["player_client"] = Json(clients);
    opts["extractor_args"] = Json::object({{"youtube", youtube}});
    return opts;
}

std::string watch_url(const std::string& id) {
    return "https://" + settings().watch_host + "/watch?v=" + id;
}

ExtractResult extract(const std::string& id, const std::vector<std::string>& clients) {
    return resolver_services().extract(watch_url(id), ydl_opts(clients));
}

Json hls_local(const std::optional<std::string>& master) {
    if (!master || master->empty()) return nullptr;
    return local_url("hls", *master);
}

PassResult resolve_once(const std::string& id) {
    PassResult result;
    for (const auto* clients : {&PRIMARY_CLIENTS, &FALLBACK_CLIENTS}) {
        ExtractResult r = extract(id, *clients);
        if (!r.ok) {
            log("extract failed", *clients, describe(r.error_kind, r.error_message));
            continue;
        }
        if (!r.info.is_object())
            throw Error(ErrorKind::TypeError, "the information record is not a map");
        PassResult next;
        next.info = std::make_shared<const Json>(std::move(r.info));
        next.sel = pick_formats(*next.info);
        result = std::move(next);
        if (result.sel.vid || result.sel.prog || hls_master(*result.info)) break;
    }
    return result;
}

}  // namespace detail

namespace {

std::optional<std::string> master_of(const PassResult& r) {
    if (!r.info) return std::nullopt;
    return detail::hls_master(*r.info);
}

Json summaries(const std::vector<const Json*>& formats) {
    Json out = Json::array();
    for (const Json* f : formats) out.push_back(detail::fmt(f));
    return out;
}

Json payload(const std::string& id, const PassResult& r, const std::optional<std::string>& master) {
    const Json& info = *r.info;
    auto field = [&](const char* key) -> Json {
        auto it = info.find(key);
        return it == info.end() ? Json(nullptr) : *it;
    };
    auto is_live = info.find("is_live");
    Json p = Json::object();
    p["ok"] = true;
    p["id"] = id;
    p["title"] = field("title");
    p["duration"] = field("duration");
    p["isLive"] = is_live != info.end() && is_live->is_boolean() && is_live->get<bool>();
    p["hls"] = detail::hls_local(master);
    p["progressive"] = detail::fmt(r.sel.prog);
    p["video"] = detail::fmt(r.sel.vid);
    p["audio"] = detail::fmt(r.sel.aud);
    p["videos"] = summaries(r.sel.ladder);
    p["audios"] = summaries(r.sel.audios);
    p["captions"] = r.sel.captions;
    return p;
}

}  // namespace

std::shared_ptr<const Json> resolve(const std::string& id) {
    ExpiringCache<Json>& cache = resolve_cache();
    const double now = cache.now();
    if (auto hit = cache.lookup(id, now)) return hit;

    PassResult r = detail::resolve_once(id);
    std::optional<std::string> master = master_of(r);
    if (!r.sel.vid && !r.sel.prog && !master && r.sel.audios.empty()) {
        log("no formats - force-updating yt-dlp and retrying", id);
        if (resolver_services().force_update()) {
            r = detail::resolve_once(id);
            master = master_of(r);
        }
    }
    if (!r.info) throw Error(ErrorKind::RuntimeError, "extraction failed on all clients");
    auto p = std::make_shared<const Json>(payload(id, r, master));
    cache.store(id, p, now);
    return p;
}

}  // namespace qvx
