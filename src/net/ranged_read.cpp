#include "net/ranged_read.h"

#include <algorithm>
#include <utility>

#include "core/ascii.h"
#include "core/log.h"
#include "net/byte_ranges.h"
#include "net/curl_url.h"

namespace qvx {

namespace {

// The most hosts whose smaller piece size is remembered.
constexpr std::size_t MAX_HOSTS = 256;
// How often one read may ask for a new address of what it reads.
constexpr int MAX_REFRESHES = 3;
// How far ahead of the browser the next piece is asked for: once the bytes of the current
// piece still to go out are fewer than this. Enough to cover a round trip at the speeds of a
// media host; asked for earlier, more of the piece would wait in the socket buffers, where
// its bytes grow cold before they are read, which costs more than the round trip on a fast
// path.
constexpr std::uint64_t READ_AHEAD_BYTES = 2 * 1048576;

std::optional<Span> content_range_of(const UpstreamHead& head) {
    if (head.status != 206) return std::nullopt;
    return content_range(head.header("Content-Range").value_or(""));
}

// What tells one version of a resource from another (empty values count as none).
struct Tags {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

std::optional<std::string> non_empty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

Tags tags_of(const UpstreamHead& head) {
    return {non_empty(head.header("ETag")), non_empty(head.header("Last-Modified"))};
}

// Whether `later` is about the version of the resource that `first` came from: the same
// entity tag when the first had one, else the same date of the last change when it had one.
bool same_resource(const Tags& first, const UpstreamHead& later) {
    const Tags now = tags_of(later);
    if (first.etag) return now.etag == first.etag;
    if (first.last_modified) return now.last_modified == first.last_modified;
    return true;
}

// What "If-Range" carries when a rest is asked for: a strong entity tag, else the date of
// the last change (a weak tag cannot stand in "If-Range").
std::optional<std::string> validator(const UpstreamHead& head) {
    const Tags t = tags_of(head);
    if (t.etag && t.etag->rfind("W/", 0) != 0 && safe_header_value(*t.etag)) return t.etag;
    if (t.last_modified && safe_header_value(*t.last_modified)) return t.last_modified;
    return std::nullopt;
}

// The span that the body of `head` holds, when a broken body of it can be asked again for:
// a 200 or a single-range 206 whose length is known.
std::optional<Span> body_span(const UpstreamHead& head) {
    if (!head.content_length || *head.content_length == 0) return std::nullopt;
    const std::uint64_t length = *head.content_length;
    if (head.status == 200) return Span{0, length - 1, std::to_string(length)};
    std::optional<Span> span = content_range_of(head);
    if (!span || span->size() != length) return std::nullopt;
    return span;
}

// `req` asking for `range` (none: no Range at all), with `if_range` when given.
UpstreamRequest with_range(const UpstreamRequest& req, const std::optional<std::string>& range,
                           const std::optional<std::string>& if_range, double stall_seconds) {
    UpstreamRequest out = req;
    auto& h = out.headers;
    h.erase(std::remove_if(h.begin(), h.end(),
                           [](const auto& kv) {
                               return iequals(kv.first, "Range") || iequals(kv.first, "If-Range");
                           }),
            h.end());
    if (range) h.emplace_back("Range", *range);
    if (range && if_range) h.emplace_back("If-Range", *if_range);
    out.stall_timeout = stall_seconds;
    return out;
}

std::string bytes_range(std::uint64_t first, std::uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// The host (and port, when the URL names one) whose piece size a request counts against.
std::string host_of(const UpstreamRequest& req) {
    const UrlParse parse = req.parsed ? *req.parsed : curl_parse(req.url);
    if (!parse.handle) return req.url;
    std::string key = ascii_lower(curl_part(parse.handle.get(), UrlPart::host).value_or(""));
    if (auto port = curl_part(parse.handle.get(), UrlPart::port)) key += ":" + *port;
    return key;
}

bool refusal(int status) { return status == 403 || status == 410; }

// One read, all on the thread that calls run(). The pieces go out in order, each on one of
// the two clients in turn: while a piece streams on one, the next piece's request goes out
// on the other once fewer than READ_AHEAD_BYTES of the current piece are left, and its
// answer waits there, unread, until the current piece is out. So the next piece's head is
// on its way a round trip early, and at most two upstream connections serve the read.
class Read {
public:
    Read(UpstreamClient& client, const UpstreamRequest& req, const ReadOptions& options,
         const ReadSink& sink)
        : options_(options), sink_(sink), current_(req) {
        clients_[0] = &client;
        clients_[1] = options.ahead && options.ahead != &client ? options.ahead : nullptr;
    }

    ReadResult run(UpstreamClient& client, const std::optional<std::string>& range);

private:
    enum class Mode { none, relay, pieces, probe, retry, reask };

    UpstreamRequest request_now() const { return current_; }
    // Before a request goes out: an address known to have expired is refreshed first (when
    // that gives none, the request goes out with the old one).
    void before_request() {
        const std::string url = current_.url;
        if (!options_.hooks.expired || !options_.hooks.expired(url)) return;
        refresh(RefreshCause::expired, url);
    }
    // Asks for a new address of `url`, the address of what is read; true when one was found
    // and passed the host check, and is now in use (or when a newer address is in use
    // already).
    bool refresh(RefreshCause cause, const std::string& url);
    bool take_mend() {
        if (mends_ >= MAX_MENDS) return false;
        ++mends_;
        return true;
    }
    // The answer ends at byte `at` (for a cut, or a failure with `failure`); a later end
    // gives way to an earlier one.
    void stop_at(std::uint64_t at, ReadEnd end, std::optional<FetchError> failure = {}) {
        if (!stop_at_ || at < *stop_at_) {
            stop_at_ = at;
            stop_end_ = end;
            stop_failure_ = std::move(failure);
        }
    }
    bool is_gone() const { return gone_; }
    void browser_gone() { gone_ = true; }
    // True when nothing from byte `at` on is to be fetched any more.
    bool stopping(std::uint64_t at) const { return gone_ || (stop_at_ && *stop_at_ <= at); }
    // The browser gets `piece`; false when it is gone.
    bool deliver(std::string_view piece) {
        if (sink_.on_data(piece)) return true;
        browser_gone();
        return false;
    }

    // --- the relay of an answer as it came
    bool relay_head(const UpstreamHead& head);
    ReadResult relay_rest(UpstreamClient& client, const FetchResult& first);

    // --- the pieces
    // Takes up the answer shaped from the first piece's head; false when that head cannot
    // start a read in pieces.
    bool establish(const UpstreamHead& head, std::uint64_t asked_first, std::uint64_t asked_last);
    std::optional<std::pair<std::uint64_t, std::uint64_t>> claim();
    // The pieces from the one numbered `k` on (the first piece is 0), each on clients_[k % 2].
    void lanes(std::size_t k);
    // Fetches the piece ending at `last` from `cur` on, in requests of at most the host's
    // piece size; `resuming` when the byte at `cur` is asked for again after a failure.
    // `other`, when given, is the client of the next piece.
    void run_span(UpstreamClient& client, std::uint64_t last, std::uint64_t cur, bool resuming,
                  UpstreamClient* other);
    // The byte at `at` of the piece ending at `last` goes out next: once the rest is short
    // enough, the next piece is claimed and asked for on `other`, and later calls take the
    // steps of that request that are ready.
    void look_ahead(std::uint64_t last, std::uint64_t at, UpstreamClient* other);
    ReadResult finish_pieces();

    const ReadOptions& options_;
    const ReadSink& sink_;
    Wanted wanted_;

    // The first answer's head, and what the answer in pieces holds to.
    UpstreamHead first_head_;
    std::uint64_t start_ = 0;  // the first byte of the answer
    std::uint64_t end_ = 0;    // its last byte
    std::string total_;
    Tags tags_;
    std::optional<std::string> if_range_;

    // The relay's own state: the span of its body and what went out of it.
    std::optional<Span> relay_span_;
    std::uint64_t relay_out_ = 0;
    bool relay_overrun_ = false;

    UpstreamClient* clients_[2] = {nullptr, nullptr};  // the second: none, or the read-ahead's
    // The piece claimed ahead of its turn, and whether the current piece has looked ahead.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> next_;
    bool next_asked_ = false;

    UpstreamRequest current_;  // the address in use, which a refresh may replace
    std::uint64_t claimed_to_ = 0;
    std::optional<std::uint64_t> stop_at_;
    ReadEnd stop_end_ = ReadEnd::cut;
    std::optional<FetchError> stop_failure_;
    bool gone_ = false;
    int mends_ = 0;
    int refreshes_ = 0;
};

bool Read::refresh(RefreshCause cause, const std::string& url) {
    if (!options_.hooks.refresh) return false;
    if (current_.url != url) return true;
    if (refreshes_ >= MAX_REFRESHES) return false;
    ++refreshes_;
    std::optional<std::string> fresh = options_.hooks.refresh(url, cause);
    if (!fresh) return false;
    UpstreamCheck check;
    if (current_.check_redirect) {
        check = current_.check_redirect(*fresh);
    } else {
        check.allowed = true;
        check.parse = curl_parse(*fresh);
    }
    // A new address that fails the host check counts as none.
    if (!check.allowed || !check.parse.handle) return false;
    current_.url = std::move(*fresh);
    current_.parsed = std::move(check.parse);
    return true;
}

// ---------------------------------------------------------------------------------------
// The relay

bool Read::relay_head(const UpstreamHead& head) {
    first_head_ = head;
    relay_span_ = body_span(head);
    if_range_ = validator(head);
    tags_ = tags_of(head);
    ReadHead out;
    out.status = head.status;
    out.upstream = &first_head_;
    out.content_length = head.content_length;
    out.content_range = head.header("Content-Range");
    return sink_.on_head(out);
}

ReadResult Read::relay_rest(UpstreamClient& client, const FetchResult& first) {
    if (is_gone()) return {ReadEnd::stopped, {}};
    if (relay_overrun_) return {ReadEnd::cut, {}};
    if (!first.failure) return {ReadEnd::complete, {}};
    const FetchError& failure = *first.failure;
    if (failure.kind == FetchFailure::sink) return {ReadEnd::stopped, {}};
    if (failure.kind != FetchFailure::body) return {ReadEnd::body, failure};

    // The upstream failed within the body: the rest is asked for, and it joins the body only
    // when it is the same resource and starts exactly where the body broke off.
    const std::optional<Span>& span = relay_span_;
    bool again = true;
    while (again && span && relay_out_ < span->size() && take_mend()) {
        again = false;
        const std::uint64_t next = span->first + relay_out_;
        bool joined = false;
        bool refused = false;
        std::uint64_t expect = 0;
        std::uint64_t got_bytes = 0;
        UpstreamSink rest;
        rest.on_head = [&](const UpstreamHead& head) {
            if (refusal(head.status)) {
                refused = true;
                return false;
            }
            const std::optional<Span> got = content_range_of(head);
            joined = got && got->first == next && got->last == span->last &&
                     got->total == span->total && same_resource(tags_, head) &&
                     head.content_length == got->size();
            if (joined) {
                expect = got->size();
                log("proxy resumed " + std::to_string(relay_out_) + " bytes in");
            }
            return joined;
        };
        rest.on_data = [&](std::string_view piece) {
            if (got_bytes + piece.size() > expect) {
                relay_overrun_ = true;
                return false;
            }
            got_bytes += piece.size();
            relay_out_ += piece.size();
            return deliver(piece);
        };
        for (;;) {
            before_request();
            refused = false;
            const UpstreamRequest now = request_now();
            const std::string& url = now.url;
            FetchResult more = client.fetch(
                with_range(now, bytes_range(next, span->last), if_range_, options_.stall_seconds),
                rest);
            if (refused && refresh(RefreshCause::refused, url)) continue;
            if (is_gone()) return {ReadEnd::stopped, {}};
            if (relay_overrun_) return {ReadEnd::cut, {}};
            if (!more.failure && joined && got_bytes == expect) return {ReadEnd::complete, {}};
            // The rest was refused or is another resource: the body ends as without mending.
            if (!joined) break;
            // Joined, then lost other than within the body: nothing more can be had.
            if (!more.failure || more.failure->kind != FetchFailure::body)
                return {ReadEnd::cut, {}};
            again = true;  // broke off again: another mend
            break;
        }
    }
    return {ReadEnd::body, failure};
}

// ---------------------------------------------------------------------------------------
// The pieces

bool Read::establish(const UpstreamHead& head, std::uint64_t asked_first,
                     std::uint64_t asked_last) {
    const std::optional<Span> got = content_range_of(head);
    if (!got || got->total == "*" || head.content_length != got->size() ||
        got->first != asked_first || got->last > asked_last)
        return false;
    const std::uint64_t total = *got->total_length();
    using K = Wanted::Kind;
    if (wanted_.kind == K::suffix) {
        start_ = total - std::min(wanted_.last, total);
        end_ = total - 1;
    } else {
        start_ = wanted_.first;
        end_ = std::min(wanted_.last, total - 1);
    }
    first_head_ = head;
    total_ = got->total;
    tags_ = tags_of(head);
    if_range_ = validator(head);
    return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Read::claim() {
    const std::string host = host_of(request_now());
    const std::uint64_t size = options_.piece_sizes->size_for(host);
    if (gone_ || stop_at_ || claimed_to_ > end_) return std::nullopt;
    const std::uint64_t first = claimed_to_;
    const std::uint64_t last = std::min(end_, first + size - 1);
    claimed_to_ = last + 1;
    return std::make_pair(first, last);
}

void Read::lanes(std::size_t k) {
    for (;; ++k) {
        std::optional<std::pair<std::uint64_t, std::uint64_t>> span =
            next_ ? std::exchange(next_, std::nullopt) : claim();
        next_asked_ = false;
        if (!span) return;
        UpstreamClient& client = clients_[1] && k % 2 ? *clients_[1] : *clients_[0];
        UpstreamClient* other =
            clients_[1] ? (&client == clients_[0] ? clients_[1] : clients_[0]) : nullptr;
        run_span(client, span->second, span->first, false, other);
    }
}

void Read::look_ahead(std::uint64_t last, std::uint64_t at, UpstreamClient* other) {
    if (!other) return;
    if (next_asked_) {
        other->step_ahead();
        return;
    }
    if (last + 1 - at > READ_AHEAD_BYTES) return;
    next_asked_ = true;
    if (!next_) next_ = claim();
    if (!next_) return;
    // Asked as its own turn will ask it; an address known to have expired is left to be
    // refreshed then.
    const UpstreamRequest now = request_now();
    if (options_.hooks.expired && options_.hooks.expired(now.url)) return;
    const std::uint64_t size =
        std::max<std::uint64_t>(options_.piece_sizes->size_for(host_of(now)), 1);
    const std::uint64_t ask_last = std::min(next_->second, next_->first + size - 1);
    other->ask_ahead(
        with_range(now, bytes_range(next_->first, ask_last), std::nullopt, options_.stall_seconds));
}

void Read::run_span(UpstreamClient& client, std::uint64_t last, std::uint64_t cur, bool resuming,
                    UpstreamClient* other) {
    while (cur <= last) {
        if (stopping(cur)) return;
        before_request();
        const UpstreamRequest now = request_now();
        const std::string host = host_of(now);
        const std::uint64_t size = options_.piece_sizes->size_for(host);
        const std::uint64_t ask_last = std::min(last, cur + std::max<std::uint64_t>(size, 1) - 1);
        int status = 0;
        bool mismatch = false;
        std::uint64_t expect = 0;
        std::uint64_t delivered = 0;
        UpstreamSink s;
        s.on_head = [&](const UpstreamHead& head) {
            status = head.status;
            if (refusal(head.status)) return false;
            const std::optional<Span> got = content_range_of(head);
            mismatch = !got || got->first != cur || got->last > ask_last || got->total != total_ ||
                       !same_resource(tags_, head) || head.content_length != got->size();
            if (mismatch) return false;
            expect = got->size();
            if (resuming) log("proxy resumed " + std::to_string(cur - start_) + " bytes in");
            return true;
        };
        s.on_data = [&](std::string_view piece) {
            if (delivered + piece.size() > expect) {
                mismatch = true;
                return false;
            }
            delivered += piece.size();
            if (!deliver(piece)) return false;
            look_ahead(last, cur + delivered, other);
            return true;
        };
        const FetchResult r =
            client.fetch(with_range(now, bytes_range(cur, ask_last),
                                    resuming ? if_range_ : std::nullopt, options_.stall_seconds),
                         s);
        cur += delivered;
        if (stopping(cur)) return;
        if (!r.failure && !mismatch && status == 206 && delivered == expect) {
            resuming = false;
            continue;
        }
        if (refusal(status)) {
            // A host that refuses large pieces is asked again in smaller ones.
            const std::uint64_t asked = ask_last - cur + 1;
            if (status == 403 && asked > MIN_PIECE_BYTES &&
                !(options_.hooks.expired && options_.hooks.expired(now.url))) {
                options_.piece_sizes->halve(host, asked);
                continue;
            }
            if (refresh(RefreshCause::refused, now.url)) continue;
            stop_at(cur, ReadEnd::cut);
            return;
        }
        if (mismatch) {
            stop_at(cur, ReadEnd::cut);
            return;
        }
        if (r.failure && r.failure->kind == FetchFailure::sink) {
            // Stopped here: the browser left.
            if (!stopping(cur)) stop_at(cur, ReadEnd::cut);
            return;
        }
        // Broken off within the body, silent for too long, short, or not had at all.
        if (!take_mend()) {
            FetchError failure = r.failure.value_or(
                FetchError{FetchFailure::body, "the upstream sent less than it announced", true});
            if (failure.kind != FetchFailure::body) failure.kind = FetchFailure::body;
            stop_at(cur, ReadEnd::body, std::move(failure));
            return;
        }
        resuming = true;
    }
}

ReadResult Read::finish_pieces() {
    if (gone_) return {ReadEnd::stopped, {}};
    if (stop_at_) return {stop_end_, stop_failure_};
    return {ReadEnd::complete, {}};
}

// ---------------------------------------------------------------------------------------
// The read

ReadResult Read::run(UpstreamClient& client, const std::optional<std::string>& range) {
    using K = Wanted::Kind;
    wanted_ = wanted_of(range);
    bool no_range = false;  // asking again without a Range: an empty resource
    // A request asked ahead and not taken up is given up whatever way this returns.
    struct Dropper {
        Read& r;
        ~Dropper() {
            for (UpstreamClient* c : r.clients_)
                if (c) c->drop_ahead();
        }
    } dropper{*this};

    for (;;) {
        before_request();
        const UpstreamRequest now = request_now();
        const std::string host = host_of(now);
        const std::uint64_t size = options_.piece_sizes->size_for(host);
        // What the first request asks for: the browser's own Range when it is one range
        // of at most a piece (or a set of ranges), else the first piece.
        std::optional<std::string> ask;
        bool pieces = false;
        std::uint64_t asked_first = 0;
        std::uint64_t asked_last = 0;
        if (no_range) {
        } else if (wanted_.kind == K::verbatim ||
                   (wanted_.kind == K::bounded && wanted_.last - wanted_.first < size)) {
            ask = range;
            asked_first = wanted_.first;
            asked_last = wanted_.last;
        } else if (wanted_.kind == K::suffix) {
            // The total comes first: one byte tells it.
            pieces = true;
            ask = bytes_range(0, 0);
        } else {
            pieces = true;
            asked_first = wanted_.first;
            asked_last = std::min(wanted_.last, wanted_.first + size - 1);
            ask = bytes_range(asked_first, asked_last);
        }
        const bool probe = pieces && wanted_.kind == K::suffix;
        // A request that can be split: one range of more than the smallest piece.
        const bool splittable =
            !no_range && !probe &&
            (wanted_.kind != K::verbatim && asked_last - asked_first >= MIN_PIECE_BYTES);

        Mode mode = Mode::none;
        std::uint64_t first_bytes = 0;
        UpstreamSink s;
        s.on_head = [&](const UpstreamHead& head) {
            if (refusal(head.status)) {
                if (head.status == 403 && splittable &&
                    !(options_.hooks.expired && options_.hooks.expired(now.url))) {
                    options_.piece_sizes->halve(host, asked_last - asked_first + 1);
                    mode = Mode::retry;
                    return false;
                }
                if (refresh(RefreshCause::refused, now.url)) {
                    mode = Mode::retry;
                    return false;
                }
            }
            if (pieces && establish(head, asked_first, probe ? 0 : asked_last)) {
                if (probe) {
                    mode = Mode::probe;
                    return true;  // its one byte is not used
                }
                mode = Mode::pieces;
                claimed_to_ = std::min(asked_last, end_) + 1;
                ReadHead out;
                out.upstream = &first_head_;
                out.status = wanted_.kind == K::whole ? 200 : 206;
                out.content_length = end_ - start_ + 1;
                if (out.status == 206)
                    out.content_range = "bytes " + std::to_string(start_) + "-" +
                                        std::to_string(end_) + "/" + total_;
                if (!sink_.on_head(out)) {
                    browser_gone();
                    return false;
                }
                return true;
            }
            if (pieces && head.status == 416 && asked_first == 0) {
                mode = Mode::reask;
                return false;
            }
            mode = Mode::relay;
            if (!relay_head(head)) {
                browser_gone();
                return false;
            }
            return true;
        };
        s.on_data = [&](std::string_view piece) {
            switch (mode) {
                case Mode::relay:
                    if (first_head_.content_length &&
                        piece.size() > *first_head_.content_length - relay_out_) {
                        relay_overrun_ = true;
                        return false;
                    }
                    relay_out_ += piece.size();
                    return deliver(piece);
                case Mode::pieces:
                    if (first_bytes + piece.size() > first_head_.content_length.value_or(0))
                        return false;
                    first_bytes += piece.size();
                    if (!deliver(piece)) return false;
                    look_ahead(std::min(asked_last, end_), start_ + first_bytes, clients_[1]);
                    return true;
                case Mode::probe: return true;
                default: return false;
            }
        };
        const FetchResult r = client.fetch(with_range(now, ask, {}, options_.stall_seconds), s);

        switch (mode) {
            case Mode::retry: continue;
            case Mode::reask: no_range = true; continue;
            case Mode::none:
                // The browser left while the upstream had not answered yet.
                if (is_gone() || (r.failure && r.failure->kind == FetchFailure::sink))
                    return {ReadEnd::stopped, {}};
                return {ReadEnd::open, r.failure};
            case Mode::relay: return relay_rest(client, r);
            case Mode::probe: {
                // The byte that told the total is not used (its loss neither): the answer
                // begins with the probe's head, and every byte of it comes in pieces.
                if (is_gone()) return {ReadEnd::stopped, {}};
                claimed_to_ = start_;
                ReadHead out;
                out.upstream = &first_head_;
                out.status = 206;
                out.content_length = end_ - start_ + 1;
                out.content_range =
                    "bytes " + std::to_string(start_) + "-" + std::to_string(end_) + "/" + total_;
                if (!sink_.on_head(out)) return {ReadEnd::stopped, {}};
                lanes(0);
                return finish_pieces();
            }
            case Mode::pieces: break;
        }
        // The first piece is out, whole or in part: the rest of its span, then the others. An
        // answer read whole that ended before the piece did (a host that answers less than
        // asked) is followed by the next request as any piece is; only a broken one is mended.
        const std::uint64_t first_last = std::min(asked_last, end_);
        const std::uint64_t cur = start_ + first_bytes;
        if (is_gone()) return finish_pieces();
        bool resuming = false;
        if (cur <= first_last && r.failure) {
            if (r.failure && r.failure->kind == FetchFailure::sink) {
                stop_at(cur, ReadEnd::cut);
                return finish_pieces();
            }
            if (!take_mend()) {
                FetchError failure = r.failure.value_or(FetchError{
                    FetchFailure::body, "the upstream sent less than it announced", true});
                failure.kind = FetchFailure::body;
                stop_at(cur, ReadEnd::body, std::move(failure));
                return finish_pieces();
            }
            resuming = true;
        }
        run_span(client, first_last, cur, resuming, clients_[1]);
        lanes(1);
        return finish_pieces();
    }
}

}  // namespace

PieceSizes::PieceSizes(std::function<double()> clock) : clock_(std::move(clock)) {}

std::uint64_t PieceSizes::size_for(const std::string& host) {
    std::lock_guard<std::mutex> lock(m_);
    auto it = hosts_.find(host);
    if (it == hosts_.end()) return PIECE_BYTES;
    if (it->second.until <= clock_()) {
        hosts_.erase(it);
        return PIECE_BYTES;
    }
    return it->second.size;
}

std::uint64_t PieceSizes::halve(const std::string& host, std::uint64_t refused) {
    const double now = clock_();
    const std::uint64_t half = std::max(MIN_PIECE_BYTES, refused / 2);
    std::lock_guard<std::mutex> lock(m_);
    auto it = hosts_.find(host);
    if (it != hosts_.end() && it->second.until > now && it->second.size <= half)
        return it->second.size;
    if (it == hosts_.end() && hosts_.size() >= MAX_HOSTS) {
        // Full: the expired entries go, else the one that expires first.
        for (auto e = hosts_.begin(); e != hosts_.end();)
            e = e->second.until <= now ? hosts_.erase(e) : std::next(e);
        if (hosts_.size() >= MAX_HOSTS)
            hosts_.erase(std::min_element(
                hosts_.begin(), hosts_.end(),
                [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
    }
    hosts_[host] = Entry{half, now + PIECE_MEMORY_SECONDS};
    return half;
}

ReadResult ranged_read(UpstreamClient& client, const UpstreamRequest& req,
                       const std::optional<std::string>& range, const ReadOptions& options,
                       const ReadSink& sink) {
    Read read(client, req, options, sink);
    return read.run(client, range);
}

}  // namespace qvx
