// The resolver: from a video id to the resolve payload, through the primary and fallback
// client lists, a five-minute result cache and one forced-update retry; and the refresh of
// the addresses its answers handed out, once the upstream no longer serves them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/expiring_cache.h"
#include "core/json_writer.h"
#include "core/refresh_cause.h"
#include "core/settings.h"
#include "extractor/host.h"
#include "media/hls_rewrite.h"
#include "resolve/address_memory.h"
#include "resolve/clients.h"
#include "resolve/formats.h"
#include "resolve/services.h"

namespace qvx {

// The outcome of one pass loop: the record of the last successful extraction (none when
// every extraction failed) and its format selection, which points into that record.
struct PassResult {
    std::shared_ptr<const Json> info;
    FormatSelection sel;
};

// The longest a refresh waits for another refresh of the same video to end.
inline constexpr std::chrono::milliseconds REFRESH_WAIT{30 * 1000};

// From a video id to the resolve payload, with its own result cache (keyed by the id
// exactly as received, on the services' clock). Safe to use from several threads at once.
//
// Every answer it gives, from the cache too, counts as handing out its addresses again:
// each format address of the payload (progressive, video, audio, videos, audios) and the
// upstream address of its HLS master playlist are remembered (see AddressMemory) with the
// video id and what identifies the format, so that `refresh` can replace one that the
// upstream stopped serving.
class Resolver {
public:
    // `settings` (the watch host, the port of local URLs) and `services` (the extractor, the
    // forced update, the clock) are kept by reference and must outlive the resolver.
    Resolver(const Settings& settings, const Services& services);

    // The ResolvePayload for `id`, from the cache or freshly built. Throws qvx::Error with
    // the message to answer when nothing could be extracted or the record has the wrong
    // shape.
    std::shared_ptr<const Json> resolve(const std::string& id);
    // One run of the pass loop: the primary list, then the fallback list unless the first
    // pass found a video-only or progressive format or an HLS master.
    PassResult resolve_once(const std::string& id);
    // One extractor run for `id` with `clients`; gives the record or the extractor's failure.
    ExtractResult extract(const std::string& id, const std::vector<std::string>& clients);

    // The address to ask the upstream for in place of `url`: the newest one that a refresh
    // found for it (following a chain of refreshes), else `url` itself.
    std::string current_address(const std::string& url);
    // True when an answer of this resolver handed out `url` (or a refresh gave it out, or
    // /hls read it as a variant of such a master) within the memory's time.
    bool handed_out(const std::string& url);
    // True when `url` is handed out and its `expire=` (epoch seconds) lies at or before the
    // services' clock.
    bool address_expired(const std::string& url);
    // A new address standing for `url`, by a fresh extraction of its video (the pass loop
    // without the forced update; the result cache is skipped, and the new payload stored in
    // it unless it holds nothing at all): the format with the same format_id and length
    // (and lmt when both have one), or the new HLS master for a master. Every other handed-out
    // address of the video is replaced by its match at the same time. One refresh per video
    // runs at a time (concurrent callers wait for it, up to REFRESH_WAIT, and share its
    // outcome); at most one begins per video per REFRESH_INTERVAL on the services' clock (a
    // caller within that time gets none unless a refresh already replaced `url`). When `url`
    // was already replaced, gives its current address at once. A caller that ran or waited
    // for a refresh logs "proxy refreshed <video id> format <format_id>" (format "hls" for a
    // master) or "proxy refresh failed" with the error description. None, without a log
    // line, when `url` was not handed out, or is a variant playlist (those are replaced
    // through their master: see note_variants), or `cause` is `expired` while `url` has not.
    std::optional<std::string> refresh(const std::string& url, RefreshCause cause);

    // The master playlist that the handed-out variant playlist `url` was read from, if any.
    std::optional<std::string> variant_master(const std::string& url);
    // Notes the variant streams that /hls read from the handed-out master `master_url`: they
    // count as handed out, and the variants of a master that a refresh replaced by this one
    // are replaced by their matches here (see AddressMemory::note_variants).
    void note_variants(const std::string& master_url, const std::vector<HlsVariant>& variants);

private:
    // A payload with the addresses it hands out.
    struct Resolved {
        Json payload;
        std::vector<HandedOut> addresses;
    };
    // The answer for the pass result `r` of `id`.
    std::shared_ptr<const Resolved> resolved(const std::string& id, const PassResult& r,
                                             const std::optional<std::string>& master) const;

    const Settings& settings_;
    const Services& services_;
    ExpiringCache<Resolved> cache_;
    AddressMemory memory_;
};

}  // namespace qvx
