// A browser's read of one upstream resource, asked of the upstream in bounded pieces.
//
// Media hosts throttle or refuse requests that ask for much at once, for no range at all or
// for an open one. So a read whose range is absent, open (`bytes=N-`), a suffix (`bytes=-N`)
// or longer than the host's piece size goes out as consecutive ranges of at most that size,
// and the browser gets one answer shaped as it asked: 200 with the whole length, or 206 with
// its `Content-Range`. The next piece is asked for on a second upstream client before the
// current one ends, so a long read runs at the upstream's own speed; its answer waits unread
// until its turn, and everything is read and written on the caller's thread. Each piece must
// continue the first answer exactly (the next byte, the same total, the same validator), or
// the answer is cut. A single range of at most a piece, and a set of ranges, go out as the
// browser sent them, and an answer that is no usable 206 is relayed as it came.
//
// Within every answer a body that breaks off, or whose upstream falls silent, is asked again
// for its rest, at most MAX_MENDS times per read; a rest joins only when its head shows the
// same resource continuing exactly there, with a body of exactly the length it names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/refresh_cause.h"
#include "net/client.h"

namespace qvx {

// The most bytes one request to the upstream asks for.
inline constexpr std::uint64_t PIECE_BYTES = 10485760;
// The smallest piece size a host's refusals halve it to.
inline constexpr std::uint64_t MIN_PIECE_BYTES = 1048576;
// How long a host keeps a smaller piece size after it refused a larger piece, in seconds.
inline constexpr double PIECE_MEMORY_SECONDS = 600;
// How often one answer's body may be taken up again after its upstream failed or stalled.
inline constexpr int MAX_MENDS = 3;

// The piece size in force for each host: PIECE_BYTES, or less for a while after the host
// refused a larger piece. Thread-safe; holds at most a few hundred hosts.
class PieceSizes {
public:
    // `clock` gives seconds on any steady scale (the services' clock).
    explicit PieceSizes(std::function<double()> clock);
    PieceSizes(const PieceSizes&) = delete;
    PieceSizes& operator=(const PieceSizes&) = delete;

    std::uint64_t size_for(const std::string& host);
    // `host` refused a piece of `refused` bytes: half of it (at least MIN_PIECE_BYTES)
    // becomes the host's size for PIECE_MEMORY_SECONDS, unless a smaller one is in force.
    // Gives the size now in force.
    std::uint64_t halve(const std::string& host, std::uint64_t refused);

private:
    struct Entry {
        std::uint64_t size;
        double until;
    };
    std::function<double()> clock_;
    std::mutex m_;
    std::map<std::string, Entry> hosts_;
};

// What the read may ask about the addresses it fetches; either may be unset.
struct AddressHooks {
    // True when `url` is known to have expired: a refresh is tried before a request for it
    // goes out.
    std::function<bool(const std::string& url)> expired;
    // A new address standing for `url`, or none. The read checks the new address as it
    // checks a redirect target (the request's check_redirect) before it asks it for the
    // bytes it still needs.
    std::function<std::optional<std::string>(const std::string& url, RefreshCause cause)> refresh;
};

// The head that the browser is to get.
struct ReadHead {
    int status = 200;
    // The first upstream answer: the headers that pass through are taken from it.
    const UpstreamHead* upstream = nullptr;
    // What the browser's head announces for these two, in place of the upstream's.
    std::optional<std::uint64_t> content_length;
    std::optional<std::string> content_range;
};

// Where the answer goes. `on_head` runs once, before any data; false from either stops the
// read (the browser is gone). Both are called on the thread that runs the read.
struct ReadSink {
    std::function<bool(const ReadHead&)> on_head;
    std::function<bool(std::string_view)> on_data;
};

struct ReadOptions {
    PieceSizes* piece_sizes = nullptr;  // required
    // The client that asks for the next piece while the current one streams (the pieces
    // then alternate between it and the read's own client); none: the pieces are asked for
    // one after another on the read's own client.
    UpstreamClient* ahead = nullptr;
    // Seconds without a byte of a body of known length after which its rest is asked for
    // on a new connection.
    double stall_seconds = 4;
    AddressHooks hooks;
};

enum class ReadEnd {
    complete,  // the whole answer went out
    stopped,   // the sink stopped it: the browser is gone
    cut,       // the body stops short of its head: the connection must close
    open,      // no head went out: `failure` says why (open, request or redirect)
    body,      // the upstream failed within the body and no rest could be had: `failure`
};

struct ReadResult {
    ReadEnd end = ReadEnd::complete;
    std::optional<FetchError> failure;
};

// Reads `req` (a GET without "Range") for a browser that sent `range` (its first non-empty
// Range value, if any) into `sink`, on `client` and `options.ahead`.
ReadResult ranged_read(UpstreamClient& client, const UpstreamRequest& req,
                       const std::optional<std::string>& range, const ReadOptions& options,
                       const ReadSink& sink);

}  // namespace qvx
