#include "resolve/resolver.h"

#include "core/log.h"
#include "net/query.h"

namespace qvx {

Resolver::Resolver(const Settings& settings, const Services& services)
    : settings_(settings), services_(services), cache_([&services] { return services.clock(); }) {}

namespace {

// The option set of one pass.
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

// The watch-page address of `id` on `watch_host` (the id is appended exactly as received).
std::string watch_url(const std::string& watch_host, const std::string& id) {
    return "https://" + watch_host + "/watch?v=" + id;
}

// The local /hls URL on `port` of `master`, or null when there is none or it is empty.
Json hls_local(const std::optional<std::string>& master, int port) {
    if (!master || master->empty()) return nullptr;
    return local_url("hls", *master, port);
}

}  // namespace

ExtractResult Resolver::extract(const std::string& id, const std::vector<std::string>& clients) {
    return services_.extract(watch_url(settings_.watch_host, id), ydl_opts(clients));
}

PassResult Resolver::resolve_once(const std::string& id) {
    PassResult result;
    for (const auto* clients : {&PRIMARY_CLIENTS, &FALLBACK_CLIENTS}) {
        ExtractResult r = extract(id, *clients);
        if (!r) {
            log("extract failed", *clients, describe(r.failure()));
            continue;
        }
        if (!r->is_object())
            throw Error(ErrorKind::TypeError, "the information record is not a map");
        PassResult next;
        next.info = std::make_shared<const Json>(std::move(*r));
        next.sel = pick_formats(*next.info);
        result = std::move(next);
        if (result.sel.video || result.sel.progressive || hls_master(*result.info)) break;
    }
    return result;
}

namespace {

std::optional<std::string> master_of(const PassResult& r) {
    if (!r.info) return std::nullopt;
    return hls_master(*r.info);
}

Json summaries(const std::vector<const Json*>& formats) {
    Json out = Json::array();
    for (const Json* f : formats) out.push_back(format_summary(f));
    return out;
}

Json payload(const std::string& id, const PassResult& r, const std::optional<std::string>& master,
             int port) {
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
    p["hls"] = hls_local(master, port);
    p["progressive"] = format_summary(r.sel.progressive);
    p["video"] = format_summary(r.sel.video);
    p["audio"] = format_summary(r.sel.audio);
    p["videos"] = summaries(r.sel.ladder);
    p["audios"] = summaries(r.sel.audios);
    p["captions"] = r.sel.captions;
    return p;
}

}  // namespace

std::shared_ptr<const Json> Resolver::resolve(const std::string& id) {
    ExpiringCache<Json>& cache = cache_;
    const double now = cache.now();
    if (auto hit = cache.lookup(id, now)) return hit;

    PassResult r = resolve_once(id);
    std::optional<std::string> master = master_of(r);
    if (!r.sel.video && !r.sel.progressive && !master && r.sel.audios.empty()) {
        log("no formats - force-updating yt-dlp and retrying", id);
        if (services_.force_update()) {
            r = resolve_once(id);
            master = master_of(r);
        }
    }
    if (!r.info) throw Error(ErrorKind::RuntimeError, "extraction failed on all clients");
    auto p = std::make_shared<const Json>(payload(id, r, master, settings_.port));
    cache.store(id, p, now);
    return p;
}

}  // namespace qvx
