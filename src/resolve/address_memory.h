// The memory of the media and playlist addresses that resolve answers handed out, kept so
// that an address the upstream no longer serves can be replaced by a fresh one of the same
// format: what each address was (video, format, length, lmt, expiry), which address a
// refresh found in its place, the variant streams of a master playlist, and the gate that
// lets one refresh per video run at a time.
//
// Bounds: an address counts for ADDRESS_MEMORY_HOURS after it was last handed out; at most
// ADDRESS_MEMORY_VIDEOS videos are held (the least recently resolved goes first), each with
// at most ADDRESSES_PER_VIDEO addresses (the longest unseen goes first). Every call is
// thread-safe; times are read from the clock given at construction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "media/hls_rewrite.h"

namespace qvx {

inline constexpr double ADDRESS_MEMORY_HOURS = 24;
inline constexpr std::size_t ADDRESS_MEMORY_VIDEOS = 256;
inline constexpr std::size_t ADDRESSES_PER_VIDEO = 256;

// One address as it was handed out, with what a later answer's address must share to stand
// for the same bytes.
struct HandedOut {
    enum class Kind {
        format,   // the address of a format of the payload
        master,   // the payload's HLS master playlist
        variant,  // a variant playlist read from a remembered master
    };
    std::string url;
    Kind kind = Kind::format;
    std::string format_id;                // formats: the record's format_id as text
    std::optional<std::uint64_t> length;  // formats: `filesize`, else clen= of the address
    std::optional<std::string> lmt;       // lmt= of the address
    std::optional<double> expire;         // expire= of the address, epoch seconds
    // Variants: the master they were read from, their place in it and their attributes.
    std::string master;
    std::size_t position = 0;
    HlsVariant attributes;
};

// The HandedOut of a FormatRecord (its `url`, `format_id`, `filesize`) with the query of its
// address read once. Assumes a map, as the format selection leaves them.
HandedOut format_address(const Json& record);
// The HandedOut of the HLS master playlist at `url`.
HandedOut master_address(const std::string& url);

class AddressMemory {
public:
    using Clock = std::function<double()>;
    explicit AddressMemory(Clock clock);
    AddressMemory(const AddressMemory&) = delete;
    AddressMemory& operator=(const AddressMemory&) = delete;

    // Notes `addresses` as handed out now for `video_id`, which becomes the most recently
    // resolved video. An address that a refresh already replaced keeps its replacement.
    void note(const std::string& video_id, const std::vector<HandedOut>& addresses);

    struct Found {
        std::string video_id;
        HandedOut address;
    };
    // The remembered address `url`, when it was handed out within the memory's time.
    std::optional<Found> find(const std::string& url);
    // The newest address that refreshes put in the place of `url` (following the chain),
    // else `url`.
    std::string current(const std::string& url);
    // True when `url` is remembered and its expire= lies at or before now.
    bool expired(const std::string& url);

    // Puts in the place of every remembered format and master address of `video_id` that no
    // refresh has replaced yet its match among `fresh`: a format the one with the same
    // non-empty format_id and the same length (known or not), and the same lmt when both
    // have one; a master the new master. Gives how many were replaced.
    std::size_t replace(const std::string& video_id, const std::vector<HandedOut>& fresh);

    // Notes the variant streams of the remembered master `master_url` (in their order), and
    // puts in the place of each variant of a master that a refresh replaced by this one the
    // new variant with the same BANDWIDTH, RESOLUTION and CODECS (among several, the one at
    // its own position, else the first), else the one at its position. Nothing when
    // `master_url` is no remembered master.
    void note_variants(const std::string& master_url, const std::vector<HlsVariant>& variants);

    // What a refresh of a video does when it is asked for.
    enum class Turn {
        run,        // run it now; end_refresh when done
        waited,     // another was running and has ended (its failure, if any, is given)
        timed_out,  // another is running and did not end within the wait
        too_soon,   // the last one began less than REFRESH_INTERVAL ago
        forgotten,  // the video is no longer remembered
    };
    struct Flight;
    struct Gate {
        Turn turn = Turn::forgotten;
        std::optional<Failure> failure;  // `waited`: how the refresh waited for ended
        std::shared_ptr<Flight> flight;  // `run`: what end_refresh needs
    };
    // Decides, for a refresh of `video_id` asked for now, whether it runs, waiting up to
    // `wait` for one that is running. A run counts from now for REFRESH_INTERVAL.
    Gate begin_refresh(const std::string& video_id, std::chrono::milliseconds wait);
    // Ends the run that `gate` began, with its failure if it failed; wakes its waiters.
    void end_refresh(const Gate& gate, std::optional<Failure> failure);

private:
    struct Entry {
        HandedOut address;
        double at = 0;     // when it was last handed out
        std::string next;  // the address a refresh put in its place; empty for none
    };
    struct Video {
        std::string id;
        std::unordered_map<std::string, Entry> entries;
        std::shared_ptr<Flight> flight;
    };
    using Videos = std::list<Video>;  // the most recently resolved first

    // Under the lock.
    const Entry* live_entry(const std::string& url, double now) const;
    Entry* live_entry(const std::string& url, double now);
    Video& touch(const std::string& video_id);
    void put(Video& video, const HandedOut& address, double now);
    void trim(Video& video, double now);
    void forget_oldest_videos();

    Clock clock_;
    mutable std::mutex mutex_;
    Videos videos_;
    std::unordered_map<std::string, Videos::iterator> by_id_;
    std::unordered_map<std::string, Videos::iterator> by_url_;
};

// At most one refresh of a video runs in this many seconds (counted from its start).
inline constexpr double REFRESH_INTERVAL = 60;

struct AddressMemory::Flight {
    std::condition_variable done;
    bool running = false;
    double started = 0;
    bool ever = false;  // a refresh has begun
    std::optional<Failure> failure;
};

}  // namespace qvx
