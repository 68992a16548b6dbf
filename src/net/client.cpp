#include "net/client.h"

#include <curl/curl.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/handle.h"
#include "core/process.h"
#include "net/tls_share.h"
#include "net/upstream_pool.h"
#include "net/uri.h"

namespace qvx {

namespace {

using Clock = std::chrono::steady_clock;
using EasyPtr = CPtr<CURL, curl_easy_cleanup>;
using MultiPtr = CPtr<CURLM, curl_multi_cleanup>;
using SlistPtr = CPtr<curl_slist, curl_slist_free_all>;

// The most read from the upstream at once, and the largest piece handed on: large pieces
// save system calls and wake-ups of the receiver on both sides.
constexpr std::size_t PIECE = 262144;
// How long an idle connection may still be used (the pool closes it at its own time-out).
constexpr long MAX_IDLE_SECONDS = 60;
// The most body bytes a warm-up reads to keep its connection (its answer to one byte, or an
// error page).
constexpr std::uint64_t WARM_BODY_LIMIT = 65536;

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when `s` can stand in a request line or as a header name: a header value without a
// space.
bool request_token(std::string_view s) {
    return safe_header_value(s) && s.find(' ') == std::string_view::npos;
}

// Milliseconds from now until `t`, at least 1 and at most a day.
long ms_until(Clock::time_point t, Clock::time_point now) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
    return static_cast<long>(std::clamp<long long>(ms, 1, 86400000));
}

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(s, 86400.0)));
}

}  // namespace

// One upstream connection: the multi handle whose connection cache holds it (at most one
// connection, to `key`), and what libcurl asked to be told of. Every transfer on it gets an
// easy handle of its own: libcurl keeps state of the last answer in an easy handle (its
// header store), which a reused one would carry into the next transfer (in 7.88, a pointer
// to a header already freed).
struct UpstreamClient::Connection final : HeldConnection {
    std::shared_ptr<TlsShare> tls;  // first: it outlives the handles that use it
    std::string key;
    // What libcurl asked to be told of: the sockets of its transfer with what each waits
    // for, and when it next wants to run without one (none: no such time). Declared before
    // the handle, whose clean-up may still report to them.
    std::vector<SocketWait> sockets;
    std::optional<Clock::time_point> timer_due;
    MultiPtr multi;
    // The socket of the connection that the last transfer left open, and its TLS state
    // (null for a plain connection); -1 and null when none is open.
    std::intptr_t fd = -1;
    void* tls_state = nullptr;

    static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
        auto& list = static_cast<Connection*>(user)->sockets;
        const auto fd = static_cast<std::intptr_t>(s);
        auto it = std::find_if(list.begin(), list.end(),
                               [fd](const SocketWait& w) { return w.fd == fd; });
        if (what == CURL_POLL_REMOVE) {
            if (it != list.end()) list.erase(it);
            return 0;
        }
        if (it == list.end()) it = list.insert(list.end(), SocketWait{fd});
        it->want_read = what & CURL_POLL_IN;
        it->want_write = what & CURL_POLL_OUT;
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* user) {
        auto* h = static_cast<Connection*>(user);
        if (ms < 0)
            h->timer_due.reset();
        else
            h->timer_due = Clock::now() + std::chrono::milliseconds(ms);
        return 0;
    }

    // True when the kept connection can carry the next request: it is open and nothing
    // arrived on it while it was idle, on the socket or read ahead by the TLS layer (no
    // answer is owed, so any byte, or the end of the stream, means it must not be used).
    bool usable() const {
        return fd != -1 && wait_socket(fd, false, 0) == 0 && !tls_state_holds_unread(tls_state);
    }
};

namespace {

// A new easy handle for one transfer, with what every transfer of the client sets.
EasyPtr new_easy(TlsShare& tls) {
    EasyPtr easy(curl_easy_init());
    if (!easy) return easy;
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(PIECE));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, MAX_IDLE_SECONDS);
    // No CA file is read: the shared store stands in for it, so a new handle costs no
    // parse of the bundle.
    attach_tls_share(c, tls);
    return easy;
}

}  // namespace

// One exchange: what the callbacks learn of it and hand on.
struct UpstreamClient::Transfer {
    const UpstreamSink* sink = nullptr;
    std::string* staged = nullptr;
    HeadReader reader;
    UpstreamHead head;  // the final answer's, once head_done
    bool head_done = false;
    std::optional<std::string> redirect_to;
    std::string refused;  // why the head was refused
    bool sink_stopped = false;
    // Begun ahead of its turn: the head is kept for the fetch that takes the transfer up, and
    // libcurl is paused (`paused`) rather than handed more than one piece of the body.
    bool parked = false;
    bool paused = false;
    std::uint64_t body_bytes = 0;
    std::uint64_t callbacks = 0;  // how often libcurl handed on a head line or body bytes
    CURL* easy = nullptr;
    // The TLS state of the transfer's connection, learnt with its first head line.
    void* tls = nullptr;
    Clock::time_point last_activity = Clock::now();

    void touch() { last_activity = Clock::now(); }

    bool hand_on(std::string_view piece) {
        const bool go_on = !sink->on_data || sink->on_data(piece);
        touch();  // a slow receiver is not a silent upstream
        if (!go_on) sink_stopped = true;
        return go_on;
    }

    // Hands the gathered bytes to the sink; false when it stops the transfer.
    bool deliver() {
        if (staged->empty() || sink_stopped) return !sink_stopped;
        const bool go_on = hand_on(*staged);
        staged->clear();
        return go_on;
    }

    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        t->touch();
        if (t->callbacks++ == 0) t->tls = tls_connection(t->easy);
        if (t->head_done) return len;  // the trailer of a chunked body: not used
        switch (t->reader.line(std::string_view(data, len))) {
            case HeadReader::Step::more: return len;
            case HeadReader::Step::refused: t->refused = t->reader.error(); return 0;
            case HeadReader::Step::done: break;
        }
        const UpstreamHead& h = t->reader.head();
        if (h.status < 200) return len;  // an interim answer: the real one follows
        if (is_redirect(h.status)) {
            if (auto location = h.header("Location")) {
                t->redirect_to = std::move(location);
                return 0;  // stop here: the redirect's own body is of no use
            }
        }
        t->head = t->reader.take_head();
        t->head_done = true;
        if (t->parked) return len;
        const bool go_on = !t->sink->on_head || t->sink->on_head(t->head);
        t->touch();  // a receiver that takes its time over the head is not a silent upstream
        if (!go_on) {
            t->sink_stopped = true;
            return 0;
        }
        return len;
    }

    static size_t on_write(char* data, size_t size, size_t n, void* user) {
        auto* t = static_cast<Transfer*>(user);
        const size_t len = size * n;
        t->touch();
        ++t->callbacks;
        if (!t->head_done) return 0;  // libcurl hands on no body before its head
        if (t->parked && t->staged->size() + len >= PIECE) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // handed on again once the transfer is taken up
        }
        t->body_bytes += len;
        std::string_view in(data, len);
        // libcurl hands a body on in pieces of at most 16 KiB, whatever it read at once: they
        // are gathered into one, which goes out when it is full or once libcurl has read what
        // was waiting.
        while (!in.empty()) {
            const size_t take = std::min(in.size(), PIECE - t->staged->size());
            t->staged->append(in.substr(0, take));
            in.remove_prefix(take);
            if (t->staged->size() == PIECE && !t->deliver()) return 0;
        }
        return len;
    }
};

bool connection_has_unread(std::intptr_t fd, void* tls) {
    return socket_has_input(fd) || tls_state_holds_unread(tls);
}

bool safe_header_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

UpstreamClient::UpstreamClient(std::intptr_t watch, UpstreamPool* pool)
    : watch_(watch), pool_(pool) {}

void UpstreamClient::close_connections() { own_.reset(); }

std::unique_ptr<UpstreamClient::Connection> UpstreamClient::acquire(
    const std::string& key, const std::shared_ptr<TlsShare>& tls) {
    while (!warming_) {
        std::unique_ptr<Connection> c;
        if (pool_) {
            std::unique_ptr<HeldConnection> held = pool_->take(key);
            if (!held) break;
            c.reset(dynamic_cast<Connection*>(held.get()));
            if (c) held.release();
        } else {
            if (!own_ || own_->key != key) break;
            c = std::move(own_);
        }
        // One verified against another CA file, or with bytes waiting, closes here.
        if (c && c->tls == tls && c->usable()) return c;
    }
    own_.reset();
    auto c = std::make_unique<Connection>();
    c->tls = tls;
    c->key = key;
    c->multi.reset(curl_multi_init());
    if (!c->multi) return nullptr;
    CURLM* m = c->multi.get();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, Connection::on_socket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, c.get());
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, Connection::on_timer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, c.get());
    return c;
}

void UpstreamClient::release(std::unique_ptr<Connection> c) {
    if (!c || c->fd == -1) return;
    if (pool_) {
        const std::string key = c->key;
        pool_->give(key, std::move(c));
    } else {
        own_ = std::move(c);
    }
}

namespace {

// The request's own headers as libcurl sends them, or none when a value could break the
// request's lines.
std::optional<SlistPtr> request_headers(const UpstreamRequest& req) {
    curl_slist* list = nullptr;
    bool accept = false;
    auto add = [&list](const std::string& line) {
        curl_slist* more = curl_slist_append(list, line.c_str());
        if (more) list = more;
        return more != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : req.headers) {
        if (name.empty() || name.find(':') != std::string::npos || !request_token(name) ||
            !safe_header_value(value)) {
            ok = false;
            break;
        }
        if (value.empty()) continue;
        accept = accept || iequals(name, "Accept");
        ok = ok && add(name + ": " + value);
    }
    // Only the given headers: without this libcurl adds an "Accept" of its own.
    if (!accept) ok = ok && add("Accept:");
    ok = ok && add("Accept-Encoding: identity");
    SlistPtr headers(list);
    if (!ok) return std::nullopt;
    return headers;
}

}  // namespace

// One hop's transfer under way: its connection, its handle and what its loop knows.
struct UpstreamClient::Live {
    std::shared_ptr<TlsShare> tls;
    std::unique_ptr<Connection> conn;
    EasyPtr easy;
    Transfer t;
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool added = false;
    int running = 1;
    bool go_on = true;
    std::string multi_error;
    // The callbacks seen when a read was last made for bytes the TLS layer held.
    std::uint64_t forced_at = UINT64_MAX;

    Live() = default;
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    // A transfer that did not finish is abandoned here, and its connection closed.
    ~Live() {
        if (added) curl_multi_remove_handle(conn->multi.get(), easy.get());
        easy.reset();
    }

    bool act(curl_socket_t s, int ready) {
        const CURLMcode mc = curl_multi_socket_action(conn->multi.get(), s, ready, &running);
        if (mc != CURLM_OK) multi_error = curl_multi_strerror(mc);
        go_on = mc == CURLM_OK;
        return go_on;
    }

    // Runs the step libcurl asked to take at a time that has come; false when none is due.
    bool run_due_timer(Clock::time_point now) {
        if (!conn->timer_due || *conn->timer_due > now) return false;
        conn->timer_due.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
        return true;
    }

    // Tells libcurl of each of the first `count` sockets of `waits` that a wait found ready.
    void act_on_ready(const std::vector<SocketWait>& waits, std::size_t count) {
        for (std::size_t i = 0; go_on && i < count; ++i) {
            const SocketWait& w = waits[i];
            const int bits =
                (w.readable ? CURL_CSELECT_IN : 0) | (w.writable ? CURL_CSELECT_OUT : 0);
            if (bits) act(static_cast<curl_socket_t>(w.fd), bits);
        }
    }
};

// A request begun ahead of its fetch: what it asked, and its first hop under way.
struct UpstreamClient::Ahead {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    SlistPtr request_headers;
    UrlParse target;
    Clock::time_point started;
    std::unique_ptr<Live> live;
};

std::unique_ptr<UpstreamClient::Live> UpstreamClient::start_hop(const UrlParse& target,
                                                                void* header_lines, double timeout,
                                                                bool first_hop) {
    // A connection to this hop's host, verified against the CA file in force, and an easy
    // handle of its own for this transfer.
    auto live = std::make_unique<Live>();
    live->tls = current_tls_share();
    const std::string key = pool_key(target.handle.get());
    live->conn = live->tls ? acquire(key, live->tls) : nullptr;
    if (live->conn) live->easy = new_easy(*live->tls);
    if (!live->easy) return nullptr;
    if (pool_ && !warming_ && first_hop) pool_->note_read(key, target);
    CURL* c = live->easy.get();
    Transfer& t = live->t;
    t.easy = c;
    t.staged = &staged_;
    t.staged->clear();
    tls_refusal();  // forgets a refusal of an earlier transfer
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Transfer::on_write);
    curl_easy_setopt(c, CURLOPT_CURLU, target.handle.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(header_lines));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(timeout, 86400.0) * 1000));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, live->errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (curl_multi_add_handle(live->conn->multi.get(), c) != CURLM_OK) {
        live->multi_error = "cannot start the transfer";
        live->go_on = false;
    } else {
        live->added = true;
    }
    return live;
}

bool UpstreamClient::ask_ahead(const UpstreamRequest& req) {
    ahead_.reset();
    if (req.parsed && !req.parsed->handle) return false;
    auto a = std::make_unique<Ahead>();
    a->url = req.url;
    a->headers = req.headers;
    a->started = Clock::now();
    std::optional<SlistPtr> headers = request_headers(req);
    if (!headers) return false;
    a->request_headers = std::move(*headers);
    a->target = req.parsed ? *req.parsed : curl_parse(req.url);
    if (!a->target.handle) return false;
    const std::string scheme =
        ascii_lower(curl_part(a->target.handle.get(), UrlPart::scheme).value_or(""));
    if (scheme != "http" && scheme != "https") return false;
    a->live = start_hop(a->target, a->request_headers.get(), req.timeout, true);
    if (!a->live || !a->live->go_on) return false;
    // Parked: the head is kept for the fetch to come, and body bytes beyond one piece wait.
    a->live->t.parked = true;
    a->live->act(CURL_SOCKET_TIMEOUT, 0);  // the first step is due at once
    ahead_ = std::move(a);
    step_ahead();
    return true;
}

void UpstreamClient::step_ahead() {
    if (!ahead_) return;
    Live& l = *ahead_->live;
    Transfer& t = l.t;
    // Bounded: the steps that are ready now, up to the head of the answer.
    for (int i = 0; i < 16 && l.go_on && l.running && !t.paused && !t.head_done && !t.redirect_to &&
                    t.refused.empty();
         ++i) {
        if (l.run_due_timer(Clock::now())) continue;
        std::vector<SocketWait> waits = l.conn->sockets;
        if (waits.empty() || wait_sockets(waits.data(), waits.size(), 0) <= 0) return;
        l.act_on_ready(waits, waits.size());
    }
}

UpstreamClient::~UpstreamClient() = default;

void UpstreamClient::drop_ahead() { ahead_.reset(); }

FetchResult UpstreamClient::fetch(const UpstreamRequest& req, const UpstreamSink& sink) {
    FetchResult result;
    // A request begun ahead for exactly this one goes on; any other is given up.
    std::unique_ptr<Ahead> ahead = std::move(ahead_);
    if (ahead && (ahead->url != req.url || ahead->headers != req.headers)) ahead.reset();
    const Clock::time_point started = ahead ? ahead->started : Clock::now();
    const Clock::time_point head_due = started + seconds(req.head_deadline);
    const Clock::duration idle_limit = seconds(req.timeout);
    const Clock::duration stall_limit =
        req.stall_timeout ? std::min(idle_limit, seconds(*req.stall_timeout)) : idle_limit;

    SlistPtr headers;
    UrlParse target;
    if (ahead) {
        headers = std::move(ahead->request_headers);
        target = std::move(ahead->target);
    } else {
        std::optional<SlistPtr> made = request_headers(req);
        if (!made) {
            result.failure = FetchError{FetchFailure::request,
                                        "no request can be made of this URL and these headers"};
            return result;
        }
        headers = std::move(*made);
        // Every hop is fetched through the very parse that was checked for it.
        target = req.parsed ? *req.parsed : curl_parse(req.url);
    }
    for (int hop = 0;; ++hop) {
        if (!target.handle) {
            result.failure =
                FetchError{hop ? FetchFailure::redirect
                               : (target.no_scheme ? FetchFailure::request : FetchFailure::open),
                           target.message};
            break;
        }
        const std::string scheme =
            ascii_lower(curl_part(target.handle.get(), UrlPart::scheme).value_or(""));
        if (scheme != "http" && scheme != "https") {
            result.failure = FetchError{hop ? FetchFailure::redirect : FetchFailure::open,
                                        "unsupported url scheme: '" + scheme + "'"};
            break;
        }

        std::unique_ptr<Live> live;
        bool resumed = false;
        if (hop == 0 && ahead) {
            live = std::move(ahead->live);
            resumed = true;
        } else {
            live = start_hop(target, headers.get(), req.timeout, hop == 0);
        }
        if (!live) {
            result.failure = FetchError{FetchFailure::open, "cannot create a transfer"};
            break;
        }
        Live& l = *live;
        Transfer& t = l.t;
        CURL* c = l.easy.get();
        Connection* conn = l.conn.get();
        CURLM* m = conn->multi.get();
        t.sink = &sink;

        bool timed_out = false;
        bool client_left = false;
        if (l.added) {
            // libcurl is told of each socket that is ready and of each time it asked for, and
            // so never has to look at a socket itself before it reads.
            bool watching = watch_ != -1;
            if (resumed) {
                // The head that came while the request waited its turn, then the bytes held
                // back; the wait for the next byte starts now.
                t.parked = false;
                t.touch();
                if (t.head_done && !t.sink_stopped) {
                    const bool go_on = !sink.on_head || sink.on_head(t.head);
                    t.touch();
                    if (!go_on) t.sink_stopped = true;
                }
                if (t.paused && !t.sink_stopped) {
                    t.paused = false;
                    if (curl_easy_pause(c, CURLPAUSE_CONT) != CURLE_OK) l.go_on = false;
                    // The bytes held back are handed on again as the transfer goes on.
                    if (l.go_on) l.act(CURL_SOCKET_TIMEOUT, 0);
                }
            } else {
                l.act(CURL_SOCKET_TIMEOUT, 0);  // the first step is due at once
            }
            std::vector<SocketWait> waits;
            // Once the transfer has ended, what it read last goes out only after its
            // connection is back (below), so that a request the receiver makes next on
            // another client connection can take it.
            while (l.go_on && l.running && !t.sink_stopped && !t.redirect_to && t.deliver()) {
                const Clock::time_point now = Clock::now();
                const Clock::time_point idle_due =
                    t.last_activity +
                    (t.head_done && t.head.content_length ? stall_limit : idle_limit);
                if (now >= idle_due || (!t.head_done && now >= head_due) ||
                    (req.cancel && *req.cancel)) {
                    timed_out = true;
                    break;
                }
                if (l.run_due_timer(now)) continue;
                // Bytes that the TLS layer read ahead are read before any wait, since the
                // socket no longer shows them. A read that brought nothing means that they
                // are the start of a record whose rest is still to come: then wait.
                if (t.callbacks != l.forced_at && tls_holds_unread(c)) {
                    const auto& list = conn->sockets;
                    const auto reader = std::find_if(
                        list.begin(), list.end(), [](const SocketWait& w) { return w.want_read; });
                    if (reader != list.end()) {
                        l.forced_at = t.callbacks;
                        l.act(static_cast<curl_socket_t>(reader->fd), CURL_CSELECT_IN);
                        continue;
                    }
                }
                Clock::time_point due = t.head_done ? idle_due : std::min(idle_due, head_due);
                if (conn->timer_due) due = std::min(due, *conn->timer_due);
                if (req.cancel) due = std::min(due, now + std::chrono::milliseconds(100));
                waits = conn->sockets;
                const std::size_t libcurl_sockets = waits.size();
                if (watching) waits.push_back(SocketWait{watch_, true});
                const int ready =
                    wait_sockets(waits.data(), waits.size(), static_cast<int>(ms_until(due, now)));
                if (ready < 0) {
                    l.multi_error = "the wait for the upstream failed";
                    break;
                }
                if (watching && waits.back().readable) {
                    // Readable: the client hung up, or sent its next request early, which
                    // leaves nothing more to learn from this socket until the answer is out.
                    if (peer_hung_up(watch_)) {
                        client_left = true;
                        break;
                    }
                    watching = false;
                }
                l.act_on_ready(waits, libcurl_sockets);
            }
        }
        CURLcode rc = CURLE_OK;
        bool finished = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                finished = true;
                rc = msg->data.result;
            }
        }
        // The connection of a transfer read to its end stays open for the next one, unless
        // bytes beyond the answer came with it (on the socket, or read ahead by the TLS
        // layer): libcurl would take them as the start of the next answer. Its socket is
        // asked for while the transfer is still part of the multi handle.
        conn->fd = -1;
        conn->tls_state = nullptr;
        if (finished && rc == CURLE_OK) {
            curl_socket_t kept = CURL_SOCKET_BAD;
            if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK &&
                kept != CURL_SOCKET_BAD &&
                !connection_has_unread(static_cast<std::intptr_t>(kept), t.tls)) {
                conn->fd = static_cast<std::intptr_t>(kept);
                conn->tls_state = t.tls;
            }
        }
        // A transfer that did not finish is abandoned here, and its connection closed.
        if (l.added) curl_multi_remove_handle(m, c);
        l.added = false;
        l.easy.reset();

        if (t.redirect_to) {
            if (hop >= req.max_redirects) {
                result.failure = FetchError{FetchFailure::open, "too many redirects"};
                break;
            }
            // The target, resolved by libcurl against the URL just fetched.
            const std::optional<std::string> next =
                curl_resolve(target.handle.get(), *t.redirect_to);
            if (!next) {
                result.failure = FetchError{FetchFailure::redirect,
                                            "bad redirect target: '" + *t.redirect_to + "'"};
                break;
            }
            if (!req.check_redirect) {
                target = curl_parse(*next);
                continue;  // the scheme is checked at the top of the next hop
            }
            // A target that can name a host of its own (it has an authority or a scheme) is
            // judged as written too: libcurl's resolution decodes percent-escapes in the
            // host, and reads a host after "http:/", which would hide both from the check.
            const UrlParts written = split_url(*t.redirect_to);
            const bool own_host = written.has_authority || !written.scheme.empty();
            UpstreamCheck check = req.check_redirect(*next);
            if (!check.allowed || (own_host && !req.check_redirect(*t.redirect_to).allowed)) {
                result.failure =
                    FetchError{FetchFailure::redirect,
                               "redirect to a host that is not allowed: '" + *next + "'"};
                break;
            }
            target = std::move(check.parse);
            continue;
        }

        // A whole answer's connection goes back first; then what the last read brought goes
        // out, before the outcome counts.
        const bool whole =
            finished && rc == CURLE_OK && t.head_done && !t.sink_stopped && !client_left;
        if (whole) release(std::move(l.conn));
        if (t.head_done) t.deliver();
        result.head = std::move(t.head);
        result.body_bytes = t.body_bytes;
        if (t.sink_stopped || client_left) {
            result.failure = FetchError{FetchFailure::sink, {}};
            break;
        }
        if (whole) break;
        std::string message;
        std::optional<std::string> refusal;
        if (!t.refused.empty())
            message = t.refused;
        else if (timed_out || rc == CURLE_OPERATION_TIMEDOUT)
            message = "timed out";
        else if (!l.multi_error.empty())
            message = l.multi_error;
        else if (rc == CURLE_PEER_FAILED_VERIFICATION && (refusal = tls_refusal()))
            message = std::move(*refusal);
        else if (finished && rc == CURLE_BAD_FUNCTION_ARGUMENT && !t.head_done)
            // libcurl 7.88 refuses a folded line with no header before it by this code,
            // before the line reaches the head check.
            message = "the upstream's head is malformed";
        else if (finished)
            message = l.errbuf[0] ? l.errbuf : curl_easy_strerror(rc);
        else
            message = "the transfer ended early";
        if (t.head_done)
            result.failure =
                FetchError{FetchFailure::body, std::move(message), rc == CURLE_PARTIAL_FILE};
        else
            result.failure = FetchError{FetchFailure::open, std::move(message)};
        break;
    }
    // A failed transfer leaves nothing worth keeping: its connection is closed already, and
    // its handles go with it. So does one whose connection held excess bytes.
    return result;
}

FetchAllResult UpstreamClient::fetch_all(const UpstreamRequest& req, std::uint64_t max_body,
                                         bool truncate) {
    FetchAllResult out;
    bool too_big = false;
    UpstreamSink sink;
    sink.on_head = [&](const UpstreamHead& h) {
        out.head = h;
        return h.status >= 200 && h.status <= 299;  // the body of an error is not needed
    };
    sink.on_data = [&](std::string_view piece) {
        const std::uint64_t room = max_body - out.body.size();
        if (piece.size() > room) {
            too_big = true;
            if (!truncate) return false;  // nothing of it is kept
            piece = piece.substr(0, static_cast<size_t>(room));
        }
        // Grow by doubling, but never past the bound: a string's own growth could reserve
        // nearly twice the bound just before it is reached.
        const std::uint64_t need = out.body.size() + piece.size();
        if (need > out.body.capacity()) {
            const std::uint64_t doubled = std::max<std::uint64_t>(need, 2 * out.body.capacity());
            out.body.reserve(static_cast<size_t>(std::min(doubled, max_body)));
        }
        out.body.append(piece);
        return !too_big;
    };
    FetchResult r = fetch(req, sink);
    if (!r.failure || r.failure->kind == FetchFailure::sink) {
        if (out.head.status < 200 || out.head.status > 299) {
            out.body.clear();
            out.failure =
                FetchError{FetchFailure::status, "HTTP Error " + std::to_string(out.head.status) +
                                                     ": " + out.head.reason};
            return out;
        }
        if (too_big && !truncate) {
            std::string().swap(out.body);
            out.failure = FetchError{FetchFailure::too_large,
                                     "answer larger than " + std::to_string(max_body) + " bytes"};
            return out;
        }
        if (!r.failure || too_big) return out;
    }
    out.failure = std::move(r.failure);
    if (out.failure->message.empty()) out.failure->message = "the transfer was stopped";
    std::string().swap(out.body);
    return out;
}

FetchResult fetch(const UpstreamRequest& req, const UpstreamSink& sink) {
    UpstreamClient client;
    return client.fetch(req, sink);
}

FetchAllResult fetch_all(const UpstreamRequest& req, std::uint64_t max_body, bool truncate) {
    UpstreamClient client;
    return client.fetch_all(req, max_body, truncate);
}

void open_spare(UpstreamPool& pool, const WarmTarget& target, const std::atomic<bool>& cancelled) {
    UpstreamClient client(-1, &pool);
    client.warming_ = true;
    UpstreamRequest req;
    req.parsed = target.parsed;
    // The headers of a media request (as the media routes send them), asking for one byte.
    req.headers = {
        {"User-Agent", std::string(MEDIA_USER_AGENT)}, {"Accept", "*/*"}, {"Range", "bytes=0-0"}};
    req.timeout = WARM_TIMEOUT;
    req.head_deadline = WARM_TIMEOUT;
    req.max_redirects = 0;  // a redirect's connection is not kept: nothing to follow it for
    req.cancel = &cancelled;
    std::uint64_t got = 0;
    UpstreamSink sink;
    sink.on_data = [&got](std::string_view piece) {
        got += piece.size();
        return got <= WARM_BODY_LIMIT;
    };
    // Whatever the answer, a body read to its end leaves the connection in the pool.
    client.fetch(req, sink);
}

}  // namespace qvx
