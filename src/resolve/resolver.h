// The resolver: from a video id to the resolve payload, through the primary and fallback
// client lists, a five-minute result cache and one forced-update retry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extractor/host.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "resolve/clients.h"
#include "core/expiring_cache.h"
#include "resolve/formats.h"
#include "resolve/services.h"

namespace qvx {

// The outcome of one pass loop: the record of the last successful extraction (none when
// every extraction failed) and its format selection, which points into that record.
struct PassResult {
    std::shared_ptr<const Json> info;
    FormatSelection sel;
};

// From a video id to the resolve payload, with its own result cache (keyed by the id
// exactly as received, on the services' clock). Safe to use from several threads at once.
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

private:
    const Settings& settings_;
    const Services& services_;
    ExpiringCache<Json> cache_;
};

}  // namespace qvx
