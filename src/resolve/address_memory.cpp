/*
 * Remembers, for each video, the upstream addresses handed out for it, so an address can be traced
 * back to its video and format and forward, through `next` links, to its replacement. Videos sit
 * in a list with the most recently noted first; by_id_ maps an id to its list node and by_url_
 * maps each remembered URL to the node holding it, both kept in step under mutex_. replace and
 * note_variants set the links that current follows; begin_refresh and end_refresh let one refresh
 * per video run at a time.
 */
#include "resolve/address_memory.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include "net/query.h"

namespace qvx {

namespace {

constexpr double MEMORY_SECONDS = ADDRESS_MEMORY_HOURS * 3600;
// The longest chain of replacements followed: each link is a refresh, at most one a minute.
constexpr int CHAIN_MAX = 64;

// Digits only: empty text, a sign, trailing characters or a value past 64 bits give none.
std::optional<std::uint64_t> whole_number(const std::string& text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// expire=, clen= and lmt= of `address`, from one reading of its query.
void read_query(HandedOut& address) {
    const QueryParams params = parse_query(address.url);
    // clen= replaces any earlier length even when absent, while a missing or malformed expire= or
    // lmt= leaves its field unchanged.
    if (auto expire = whole_number(first_value(params, "expire")))
        address.expire = static_cast<double>(*expire);
    address.length = whole_number(first_value(params, "clen"));
    if (std::string lmt = first_value(params, "lmt"); !lmt.empty()) address.lmt = std::move(lmt);
}

// True when `a` and `b` stand for the same file of the same format.
bool same_format(const HandedOut& a, const HandedOut& b) {
    // An empty format id matches nothing, not even another empty one; lengths must agree, both
    // absent included, and lmt= is compared only when both carry one.
    if (a.format_id.empty() || a.format_id != b.format_id || a.length != b.length) return false;
    return !a.lmt || !b.lmt || *a.lmt == *b.lmt;
}

bool same_attributes(const HlsVariant& a, const HlsVariant& b) {
    return a.bandwidth == b.bandwidth && a.resolution == b.resolution && a.codecs == b.codecs;
}

}  // namespace

HandedOut format_address(const Json& record) {
    HandedOut address;
    address.kind = HandedOut::Kind::format;
    if (auto url = record.find("url"); url != record.end() && url->is_string())
        address.url = url->get<std::string>();
    if (auto id = record.find("format_id"); id != record.end()) {
        if (id->is_string())
            address.format_id = id->get<std::string>();
        else if (id->is_number())
            address.format_id = to_json(*id);
    }
    read_query(address);
    // The record's own exact size wins over the address's clen=.
    if (auto size = record.find("filesize");
        size != record.end() && size->is_number_integer() && size->get<std::int64_t>() > 0)
        address.length = size->get<std::uint64_t>();
    return address;
}

HandedOut master_address(const std::string& url) {
    HandedOut address;
    address.url = url;
    address.kind = HandedOut::Kind::master;
    read_query(address);
    address.length.reset();  // a playlist's clen= (if any) names no length of its own
    return address;
}

AddressMemory::AddressMemory(Clock clock) : clock_(std::move(clock)) {}

const AddressMemory::Entry* AddressMemory::live_entry(const std::string& url, double now) const {
    auto v = by_url_.find(url);
    if (v == by_url_.end()) return nullptr;
    auto e = v->second->entries.find(url);
    // An entry exactly MEMORY_SECONDS old already counts as gone, as in trim; stale entries stay
    // stored until trimmed.
    if (e == v->second->entries.end() || !(now - e->second.at < MEMORY_SECONDS)) return nullptr;
    return &e->second;
}

AddressMemory::Entry* AddressMemory::live_entry(const std::string& url, double now) {
    return const_cast<Entry*>(std::as_const(*this).live_entry(url, now));
}

// Moves a known video to the front, or creates it there with its own Flight; splice keeps the list
// iterators held by by_id_ and by_url_ valid.
AddressMemory::Video& AddressMemory::touch(const std::string& video_id) {
    if (auto it = by_id_.find(video_id); it != by_id_.end()) {
        videos_.splice(videos_.begin(), videos_, it->second);
        return videos_.front();
    }
    videos_.push_front(Video{video_id, {}, std::make_shared<Flight>()});
    by_id_.emplace(video_id, videos_.begin());
    return videos_.front();
}

void AddressMemory::put(Video& video, const HandedOut& address, double now) {
    if (address.url.empty()) return;
    // An address lives under one video: the last that handed it out.
    if (auto other = by_url_.find(address.url); other != by_url_.end() && &*other->second != &video)
        other->second->entries.erase(address.url);
    // A URL already under this video is updated in place: its address and time change, its `next`
    // link stays.
    auto [it, fresh] = video.entries.try_emplace(address.url);
    it->second.address = address;
    it->second.at = now;
    by_url_[address.url] = by_id_.at(video.id);
    (void)fresh;
}

// Stale entries go first; then, while over ADDRESSES_PER_VIDEO, the entry put longest ago goes,
// found by a linear scan each time, and each removal clears its by_url_ slot.
void AddressMemory::trim(Video& video, double now) {
    for (auto it = video.entries.begin(); it != video.entries.end();) {
        if (now - it->second.at >= MEMORY_SECONDS) {
            by_url_.erase(it->first);
            it = video.entries.erase(it);
        } else {
            ++it;
        }
    }
    while (video.entries.size() > ADDRESSES_PER_VIDEO) {
        auto oldest = std::min_element(
            video.entries.begin(), video.entries.end(),
            [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        by_url_.erase(oldest->first);
        video.entries.erase(oldest);
    }
}

void AddressMemory::forget_oldest_videos() {
    while (videos_.size() > ADDRESS_MEMORY_VIDEOS) {
        Video& last = videos_.back();
        for (const auto& [url, entry] : last.entries) by_url_.erase(url);
        by_id_.erase(last.id);
        videos_.pop_back();
    }
}

void AddressMemory::note(const std::string& video_id, const std::vector<HandedOut>& addresses) {
    // touch comes first because put needs the video in by_id_; the video now at the front is the
    // last one forget_oldest_videos would drop.
    const double now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    Video& video = touch(video_id);
    for (const HandedOut& address : addresses) put(video, address, now);
    trim(video, now);
    forget_oldest_videos();
}

std::optional<AddressMemory::Found> AddressMemory::find(const std::string& url) {
    const double now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = live_entry(url, now);
    if (!e) return std::nullopt;
    return Found{by_url_.at(url)->id, e->address};
}

std::string AddressMemory::current(const std::string& url) {
    const double now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    std::string at = url;
    // Follows `next` while each step is live and stops at the first address with none; an unknown
    // URL comes back unchanged, and a cycle such as a to b to a ends after CHAIN_MAX steps.
    for (int step = 0; step < CHAIN_MAX; ++step) {
        const Entry* e = live_entry(at, now);
        if (!e || e->next.empty()) break;
        at = e->next;
    }
    return at;
}

bool AddressMemory::expired(const std::string& url) {
    const double now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* e = live_entry(url, now);
    // Only a live entry with expire= at or before now is expired; an unknown address or one
    // without expire= is not.
    return e && e->address.expire && *e->address.expire <= now;
}

std::size_t AddressMemory::replace(const std::string& video_id,
                                   const std::vector<HandedOut>& fresh) {
    const double now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    auto v = by_id_.find(video_id);
    if (v == by_id_.end()) return 0;
    std::size_t replaced = 0;
    for (auto& [key, entry] : v->second->entries) {
        const std::string& url = key;  // clang 14 lets no lambda capture a structured binding
        if (!entry.next.empty() || !(now - entry.at < MEMORY_SECONDS)) continue;
        const HandedOut& old = entry.address;
        if (old.kind == HandedOut::Kind::variant) continue;  // replaced through their master
        // The first fresh address of the same kind at another URL wins: any master for a master, a
        // same_format address for a format.
        auto match = std::find_if(fresh.begin(), fresh.end(), [&](const HandedOut& f) {
            if (f.url.empty() || f.url == url || f.kind != old.kind) return false;
            return old.kind == HandedOut::Kind::master || same_format(old, f);
        });
        if (match == fresh.end()) continue;
        entry.next = match->url;
        ++replaced;
    }
    return replaced;
}

void AddressMemory::note_variants(const std::string& master_url,
                                  const std::vector<HlsVariant>& variants) {
    const double now = clock_();
    std::lock_guard<std::mutex> lock(mutex_);
    const Entry* master = live_entry(master_url, now);
    // Variants are stored only under a live master entry, in that master's video.
    if (!master || master->address.kind != HandedOut::Kind::master) return;
    Video& video = *by_url_.at(master_url);
    for (std::size_t i = 0; i < variants.size() && i < HLS_VARIANTS_MAX; ++i) {
        HandedOut address;
        address.url = variants[i].url;
        address.kind = HandedOut::Kind::variant;
        read_query(address);
        address.length.reset();
        address.master = master_url;
        address.position = i;
        address.attributes = variants[i];
        address.attributes.url.clear();  // the address itself is `url`
        put(video, address, now);
    }
    // The variants of the masters that a refresh replaced by this one.
    for (auto& [url, entry] : video.entries) {
        const HandedOut& old = entry.address;
        if (old.kind != HandedOut::Kind::variant || !entry.next.empty()) continue;
        const Entry* old_master = live_entry(old.master, now);
        if (!old_master || old_master->next != master_url) continue;
        const HlsVariant* match = nullptr;
        // Among variants with equal attributes, the one at the old position wins, else the first;
        // with none, the variant at the old position is taken. For old position 2 and new variants
        // [X, Y, X] where X matches, index 2 is chosen.
        for (std::size_t i = 0; i < variants.size(); ++i) {
            if (!same_attributes(variants[i], old.attributes)) continue;
            if (!match || i == old.position) match = &variants[i];
            if (i == old.position) break;
        }
        if (!match && old.position < variants.size()) match = &variants[old.position];
        // A successor at the variant's own URL is not linked, so no entry points at itself.
        if (match && match->url != url) entry.next = match->url;
    }
    trim(video, now);
}

AddressMemory::Gate AddressMemory::begin_refresh(const std::string& video_id,
                                                 std::chrono::milliseconds wait) {
    const double now = clock_();
    std::unique_lock<std::mutex> lock(mutex_);
    auto v = by_id_.find(video_id);
    if (v == by_id_.end()) return {};
    // The shared copy keeps the Flight alive while the wait releases the lock, even if the video
    // is forgotten meanwhile.
    std::shared_ptr<Flight> flight = v->second->flight;
    if (flight->running) {
        // Waits up to `wait` for the running refresh; a waiter that sees it end gets its failure,
        // if any.
        const bool ended = flight->done.wait_for(lock, wait, [&] { return !flight->running; });
        if (!ended) return {Turn::timed_out, std::nullopt, nullptr};
        return {Turn::waited, flight->failure, nullptr};
    }
    if (flight->ever && now - flight->started < REFRESH_INTERVAL)
        return {Turn::too_soon, std::nullopt, nullptr};
    // The caller now owns the run and must pass the gate to end_refresh, or every later caller
    // waits out its `wait` and times out.
    flight->running = true;
    flight->ever = true;
    flight->started = now;
    flight->failure.reset();
    return {Turn::run, std::nullopt, std::move(flight)};
}

void AddressMemory::end_refresh(const Gate& gate, std::optional<Failure> failure) {
    if (!gate.flight) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The failure is set before running clears, so every woken waiter reads it.
    gate.flight->failure = std::move(failure);
    gate.flight->running = false;
    gate.flight->done.notify_all();
}

}  // namespace qvx
