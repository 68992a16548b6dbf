/*
 * Turns a video id into a cached JSON answer and remembers every address that answer hands out, so
 * that a dead address can later be swapped for a fresh one. resolve() looks in the cache, else
 * runs up to two client passes through resolve_once() (with a forced extractor update and one more
 * try when nothing playable turns up), then builds the payload and its address list. Each call,
 * cached or not, notes those addresses in the memory again. refresh() maps an address back to its
 * video, passes the memory's gate, extracts again, notes and replaces the matching addresses, and
 * answers with whatever the memory now holds in the old address's place.
 */
#include "resolve/resolver.h"

#include "core/log.h"
#include "net/query.h"

namespace qvx {

// The cache and the address memory both read the same services clock, so their times are
// comparable.
Resolver::Resolver(const Settings& settings, const Services& services)
    : settings_(settings),
      services_(services),
      cache_([&services] { return services.clock(); }),
      memory_([&services] { return services.clock(); }) {}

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
    // The id is appended without escaping.
    return "https://" + watch_host + "/watch?v=" + id;
}

// The local /hls URL on `port` of `master`, or null when there is none or it is empty.
Json hls_local(const std::optional<std::string>& master, int port) {
    // An empty master text counts as none, so the payload's `hls` is null.
    if (!master || master->empty()) return nullptr;
    return local_url("hls", *master, port);
}

}  // namespace

ExtractResult Resolver::extract(const std::string& id, const std::vector<std::string>& clients) {
    return services_.extract(watch_url(settings_.watch_host, id), ydl_opts(clients));
}

PassResult Resolver::resolve_once(const std::string& id) {
    PassResult result;
    // The fallback list runs only when the primary extraction failed or found no video,
    // progressive format or HLS master. A successful later pass replaces an earlier one even if it
    // found less. When both extractions fail, `info` stays null.
    for (const auto* clients : {&PRIMARY_CLIENTS, &FALLBACK_CLIENTS}) {
        ExtractResult r = extract(id, *clients);
        if (!r) {
            log("extract failed", *clients, describe(r.failure()));
            continue;
        }
        // A record that is not a map ends the call instead of trying the next pass.
        if (!r->is_object())
            throw Error(ErrorKind::TypeError, "the information record is not a map");
        PassResult next;
        // The info tree lives on the heap behind a shared pointer, so moving `next` into `result`
        // leaves the selection's pointers into it valid.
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
    // Callers reach this only after checking that `r.info` is set.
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
    // Only a boolean true counts; any other kind of value, or none, gives false.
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

// True when a pass found nothing at all to play.
bool nothing_found(const PassResult& r, const std::optional<std::string>& master) {
    // An audio-only answer still counts as found.
    return !r.sel.video && !r.sel.progressive && !master && r.sel.audios.empty();
}

// The addresses that a payload built from `r` hands out, each once.
std::vector<HandedOut> handed_out_addresses(const PassResult& r,
                                            const std::optional<std::string>& master) {
    std::vector<HandedOut> out;
    // The default video is also a ladder rung and the default audio is also in `audios`, so
    // addresses are kept once each by url, defaults first.
    auto add = [&out](const Json* f) {
        if (!f) return;
        HandedOut a = format_address(*f);
        for (const HandedOut& seen : out)
            if (seen.url == a.url) return;
        out.push_back(std::move(a));
    };
    add(r.sel.progressive);
    add(r.sel.video);
    add(r.sel.audio);
    for (const Json* f : r.sel.ladder) add(f);
    for (const Json* f : r.sel.audios) add(f);
    if (master && !master->empty()) out.push_back(master_address(*master));
    return out;
}

}  // namespace

std::shared_ptr<const Resolver::Resolved> Resolver::resolved(
    const std::string& id, const PassResult& r, const std::optional<std::string>& master) const {
    auto answer = std::make_shared<Resolved>();
    answer->payload = payload(id, r, master, settings_.port);
    answer->addresses = handed_out_addresses(r, master);
    return answer;
}

std::shared_ptr<const Json> Resolver::resolve(const std::string& id) {
    ExpiringCache<Resolved>& cache = cache_;
    // The time is taken before extraction, so a fresh answer's age in the cache counts from before
    // the passes ran.
    const double now = cache.now();
    std::shared_ptr<const Resolved> answer = cache.lookup(id, now);
    if (!answer) {
        PassResult r = resolve_once(id);
        std::optional<std::string> master = master_of(r);
        // The update and retry happen only when nothing playable was found. If the update reports
        // failure, the first pass's result stands.
        if (nothing_found(r, master)) {
            log("no formats - force-updating yt-dlp and retrying", id);
            if (services_.force_update()) {
                r = resolve_once(id);
                master = master_of(r);
            }
        }
        if (!r.info) throw Error(ErrorKind::RuntimeError, "extraction failed on all clients");
        answer = resolved(id, r, master);
        cache.store(id, answer, now);
    }
    // A cached answer hands its addresses out again: they count from now.
    memory_.note(id, answer->addresses);
    // The aliasing pointer hands out only the payload but keeps the whole Resolved alive.
    return std::shared_ptr<const Json>(answer, &answer->payload);
}

std::string Resolver::current_address(const std::string& url) { return memory_.current(url); }

bool Resolver::handed_out(const std::string& url) { return memory_.find(url).has_value(); }

bool Resolver::address_expired(const std::string& url) { return memory_.expired(url); }

std::optional<std::string> Resolver::variant_master(const std::string& url) {
    auto found = memory_.find(url);
    // Only variant entries carry the master they were read from.
    if (!found || found->address.kind != HandedOut::Kind::variant) return std::nullopt;
    return found->address.master;
}

void Resolver::note_variants(const std::string& master_url,
                             const std::vector<HlsVariant>& variants) {
    memory_.note_variants(master_url, variants);
}

std::optional<std::string> Resolver::refresh(const std::string& url, RefreshCause cause) {
    std::optional<AddressMemory::Found> found = memory_.find(url);
    // Variants are not refreshed here; they get new addresses through note_variants of their
    // master.
    if (!found || found->address.kind == HandedOut::Kind::variant) return std::nullopt;
    // When an earlier refresh already replaced this address, its replacement is returned without
    // extracting again.
    if (std::string now_at = memory_.current(url); now_at != url) return now_at;
    // For the expired cause, the address must be remembered and its expire= must have passed;
    // otherwise nothing is done.
    if (cause == RefreshCause::expired && !memory_.expired(url)) return std::nullopt;
    const std::string& id = found->video_id;

    AddressMemory::Gate gate = memory_.begin_refresh(id, REFRESH_WAIT);
    std::optional<Failure> failure;
    switch (gate.turn) {
        case AddressMemory::Turn::forgotten: return std::nullopt;
        // Another refresh began within REFRESH_INTERVAL, so its result, if it found one, is
        // already in place.
        case AddressMemory::Turn::too_soon: {
            std::string now_at = memory_.current(url);
            if (now_at != url) return now_at;
            return std::nullopt;
        }
        case AddressMemory::Turn::timed_out:
            failure = Failure(ErrorKind::RuntimeError,
                              "the refresh of " + id + " under way did not end in time");
            break;
        case AddressMemory::Turn::waited: failure = gate.failure; break;
        case AddressMemory::Turn::run: {
            // The gate opens again however the run ends.
            struct End {
                AddressMemory& memory;
                const AddressMemory::Gate& gate;
                std::optional<Failure>& failure;
                ~End() { memory.end_refresh(gate, failure); }
            } end{memory_, gate, failure};
            const double now = cache_.now();
            try {
                PassResult r = resolve_once(id);
                if (!r.info)
                    throw Error(ErrorKind::RuntimeError, "extraction failed on all clients");
                const std::optional<std::string> master = master_of(r);
                std::shared_ptr<const Resolved> answer = resolved(id, r, master);
                // An answer with nothing playable is not cached but is still noted and offered for
                // replacement, where no format can match.
                if (!nothing_found(r, master)) cache_.store(id, answer, now);
                // Noting first records the fresh addresses under the video, dated now, before the
                // old entries are pointed at them.
                memory_.note(id, answer->addresses);
                memory_.replace(id, answer->addresses);
            } catch (const std::exception& e) {
                failure = failure_of(e);
            }
            break;
        }
    }

    const bool master = found->address.kind == HandedOut::Kind::master;
    const std::string format_id = master ? "hls" : found->address.format_id;
    // Whatever the turn, the memory decides the outcome. An address that another thread's refresh
    // replaced is returned even after a timeout.
    if (std::string now_at = memory_.current(url); now_at != url) {
        log("proxy refreshed", id, "format", format_id);
        return now_at;
    }
    // With no failure but no replacement, the new answer had no match. For example, format 137
    // with a different length stays unreplaced.
    if (!failure) {
        failure = Failure(
            ErrorKind::ValueError,
            master ? "no HLS master playlist in the new answer for " + id
                   : "no format " + format_id + " of the same length in the new answer for " + id);
    }
    log("proxy refresh failed", describe(*failure));
    return std::nullopt;
}

}  // namespace qvx
