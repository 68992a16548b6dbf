// What the server hands to every route: the settings and the services it was made with,
// and the state the routes share (the resolver with its cache, the segment-table cache).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "core/expiring_cache.h"
#include "core/json_writer.h"
#include "core/refresh_cause.h"
#include "core/settings.h"
#include "net/ranged_read.h"
#include "net/client.h"
#include "net/upstream_pool.h"
#include "resolve/resolver.h"
#include "resolve/services.h"
#include "server/segment_index.h"

namespace qvx {

// What /proxy asks of the memory of the addresses that /resolve answers handed out: whether
// `url` is one, the newest address standing for it, whether its expire= has passed, and a
// new address for it. The server's resolver answers them; a test may set its own. Any of
// them may be unset: then no address counts as handed out.
struct HandedOutAddresses {
    std::function<bool(const std::string& url)> handed_out;
    std::function<std::string(const std::string& url)> current_address;
    std::function<bool(const std::string& url)> address_expired;
    std::function<std::optional<std::string>(const std::string& url, RefreshCause cause)> refresh;
};

struct Context {
    // `pool_limits.idle` is replaced by the services' io_timeout.
    Context(Settings s, Services v, PoolLimits pool_limits = {})
        : settings(std::move(s)),
          services(std::move(v)),
          resolver(settings, services),
          index_cache([this] { return services.clock(); }, CACHE_TTL, INDEX_CACHE_BOUNDS),
          piece_sizes([this] { return services.clock(); }),
          addresses{[this](const std::string& url) { return resolver.handed_out(url); },
                    [this](const std::string& url) { return resolver.current_address(url); },
                    [this](const std::string& url) { return resolver.address_expired(url); },
                    [this](const std::string& url, RefreshCause cause) {
                        return resolver.refresh(url, cause);
                    }},
          pool(with_idle(pool_limits, services.io_timeout), open_spare) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Read-only once made: `settings.port` is the port the server listens on.
    const Settings settings;
    const Services services;
    Resolver resolver;
    // The segment tables of /index as answer text, keyed by the upstream URL in its
    // normalised form (see segment_index.cpp), bounded by INDEX_CACHE_BOUNDS.
    ExpiringCache<std::string> index_cache;
    // The piece size of /proxy for each upstream host, smaller for a while after a refusal.
    PieceSizes piece_sizes;
    // The addresses handed out, as /proxy sees them: the resolver's memory of its answers.
    HandedOutAddresses addresses;
    // Set once the server shuts its connections down. Their waits for the client look at it
    // at least every few hundred milliseconds: on Windows, shutting a socket down does not
    // wake a wait on it.
    std::atomic<bool> stopping{false};
    // The idle upstream connections of every connection thread, and their warm-ups. Last:
    // its warm-up threads end before anything else of the context goes.
    UpstreamPool pool;

private:
    static PoolLimits with_idle(PoolLimits limits, std::chrono::milliseconds idle) {
        limits.idle = idle;
        return limits;
    }
};

}  // namespace qvx
