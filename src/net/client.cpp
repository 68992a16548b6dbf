#include "net/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/ascii.h"
#include "core/handle.h"
#include "core/process.h"
#include "net/upstream_conn.h"
#include "net/url.h"

namespace qvx {

namespace {

// The most read from the upstream at once, the largest piece handed on, and the bound on
// the heads of one answer: large pieces save system calls and wake-ups of the receiver on
// both sides.
constexpr std::size_t PIECE = READ_MAX;

// The longest chunk-size line accepted (size, extensions and line end).
constexpr std::size_t MAX_CHUNK_LINE = 1024;

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return std::string(s.substr(b, e - b));
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// True when `s` can stand in the request line or as a header name: a header value without
// a space.
bool request_token(std::string_view s) {
    return safe_header_value(s) && s.find(' ') == std::string_view::npos;
}

// The GET request for `url`: the request line, "Host", the caller's headers in their order
// (one with an empty value is left out), then "Accept-Encoding: identity" and
// "Connection: close". None when a part would break the request's lines.
std::optional<std::string> build_request(CURLU* url, const std::string& scheme,
                                         const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string target = curl_part(url, CURLUPART_PATH).value_or("");
    if (target.empty()) target.push_back('/');
    if (auto query = curl_part(url, CURLUPART_QUERY)) target += "?" + *query;
    std::string host = curl_part(url, CURLUPART_HOST).value_or("");
    if (auto port = curl_part(url, CURLUPART_PORT);
        port && *port != (scheme == "https" ? "443" : "80"))
        host += ":" + *port;
    if (host.empty() || !request_token(target) || !request_token(host)) return std::nullopt;
    std::string out;
    out.reserve(256);
    out += "GET ";
    out += target;
    out += " HTTP/1.1\r\nHost: ";
    out += host;
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        if (name.empty() || name.find(':') != std::string::npos || !request_token(name) ||
            !safe_header_value(value))
            return std::nullopt;
        if (value.empty()) continue;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    return out;
}

// Reads a head's text (status line and header lines, without the empty line) into `head`.
bool parse_head(std::string_view text, UpstreamHead& head) {
    head = UpstreamHead{};
    bool first = true;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;  // the end of the head
        if (first) {
            // "HTTP/1.x NNN reason"
            first = false;
            if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !ascii_digit(line[7]) ||
                line[8] != ' ' || !ascii_digit(line[9]) || !ascii_digit(line[10]) ||
                !ascii_digit(line[11]) || (line.size() > 12 && line[12] != ' '))
                return false;
            head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
            head.reason = line.size() > 12 ? trim(line.substr(13)) : "";
            continue;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            // A folded line continues the value before it.
            const std::string more = trim(line);
            if (!more.empty()) head.headers.back().second += " " + more;
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return !first;
}

enum class Framing { none, length, chunked, close };

// How the body of the final answer `head` ends; false when it cannot be told. A length is
// read as the digits that lead the value (after blanks and a "+"), and the last
// "Content-Length" counts; one too large for 64 bits leaves the body to run to the close.
bool framing_of(const UpstreamHead& head, Framing& framing, std::uint64_t& length) {
    framing = Framing::close;
    if (head.status == 204 || head.status == 304) {
        framing = Framing::none;
        return true;
    }
    const std::string* coding = nullptr;
    const std::string* declared = nullptr;
    for (const auto& [name, value] : head.headers) {
        if (iequals(name, "Transfer-Encoding")) coding = &value;
        if (iequals(name, "Content-Length")) declared = &value;
    }
    if (coding) {
        // Chunked when that is the last coding, else the body runs to the close.
        const size_t comma = coding->rfind(',');
        const std::string last =
            trim(comma == std::string::npos ? *coding : coding->substr(comma + 1));
        if (iequals(last, "chunked")) framing = Framing::chunked;
        return true;
    }
    if (!declared) return true;
    std::string_view v = *declared;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty() || !ascii_digit(v.front())) return false;
    std::uint64_t n = 0;
    for (size_t i = 0; i < v.size() && ascii_digit(v[i]); ++i) {
        const auto d = static_cast<std::uint64_t>(v[i] - '0');
        if (n > (UINT64_MAX - d) / 10) return true;  // too large to count: to the close
        n = n * 10 + d;
    }
    framing = n ? Framing::length : Framing::none;
    length = n;
    return true;
}

thread_local std::unique_ptr<char[]> spare_buffer;

// One request and its answer on one connection. The buffer holds, in order, body bytes not
// yet handed on [0, out_), bytes already read [pos_, end_), and room.
class Exchange {
public:
    Exchange(UpstreamConn& conn, double timeout)
        : conn_(conn),
          wait_ms_(wait_ms(timeout)),
          buf_(std::move(spare_buffer)) {
        // Not zeroed: only what was read is ever used.
        if (!buf_) buf_.reset(new char[PIECE]);
    }
    // The buffer stays with the thread for its next exchange: allocating and freeing this
    // much per request makes the allocator grow and trim its heap each time, and the pages
    // fault in again. A connection thread that stays idle ends, and frees it.
    ~Exchange() { spare_buffer = std::move(buf_); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    std::string message;      // why the exchange failed
    bool incomplete = false;  // the upstream closed before the end its framing announced
    std::uint64_t body_bytes = 0;

    bool send_all(std::string_view data) {
        while (!data.empty()) {
            size_t put = 0;
            switch (conn_.write(data.data(), data.size(), put)) {
                case IoResult::ok: data.remove_prefix(put); break;
                case IoResult::again:
                    if (!wait()) return false;
                    break;
                case IoResult::closed: message = "the upstream closed the connection"; return false;
                case IoResult::failed: message = conn_.error(); return false;
            }
        }
        return true;
    }

    // Reads the head of the final answer into `head`; interim (1xx) answers are skipped.
    bool read_head(UpstreamHead& head) {
        size_t scanned = 0;
        size_t total = 0;  // head bytes of this answer so far, interim ones included
        for (;;) {
            if (const size_t at = head_end(scanned)) {
                total += at;
                if (total > PIECE) return head_too_large();
                if (!parse_head(std::string_view(buf_.get(), at), head)) {
                    message = "the upstream's answer is not HTTP/1.x";
                    return false;
                }
                drop(at);
                scanned = 0;
                if (head.status >= 100 && head.status < 200) continue;
                return true;
            }
            scanned = end_;
            if (end_ == PIECE) return head_too_large();
            switch (fill()) {
                case IoResult::ok: break;
                case IoResult::again:
                    if (!wait()) return false;
                    break;
                case IoResult::closed:
                    message = end_ ? "the upstream closed the connection within the head"
                                   : "the upstream sent no answer";
                    return false;
                case IoResult::failed: return false;
            }
        }
    }

    // Reads the body that `framing` announces and hands it to `sink` in pieces. Gives
    // `none` once it was all handed on, `sink` when the sink stopped it, `body` else.
    FetchFailure read_body(Framing framing, std::uint64_t length, const UpstreamSink& sink) {
        framing_ = framing;
        left_ = length;
        for (;;) {
            if (!consume()) {
                message = "the upstream's chunked body is malformed";
                return deliver(sink) ? FetchFailure::body : FetchFailure::sink;
            }
            if (done_) return deliver(sink) ? FetchFailure::none : FetchFailure::sink;
            if (end_ == PIECE) {
                // No room to read: hand on what is ready, or move unread bytes to the front.
                if (out_ && !deliver(sink)) return FetchFailure::sink;
                if (!out_) compact();
                continue;
            }
            switch (fill()) {
                case IoResult::ok: break;
                case IoResult::again:
                    // Nothing more waiting: what is ready goes out before the wait.
                    if (!deliver(sink)) return FetchFailure::sink;
                    if (!wait()) return FetchFailure::body;
                    break;
                case IoResult::closed:
                    if (!deliver(sink)) return FetchFailure::sink;
                    if (framing_ == Framing::close) return FetchFailure::none;
                    incomplete = true;
                    message = framing_ == Framing::length
                                  ? "transfer closed with " + std::to_string(left_) +
                                        " bytes remaining to read"
                                  : "transfer closed with outstanding read data remaining";
                    return FetchFailure::body;
                case IoResult::failed:
                    if (!deliver(sink)) return FetchFailure::sink;
                    return FetchFailure::body;
            }
        }
    }

private:
    bool head_too_large() {
        message = "the upstream's head is larger than " + std::to_string(PIECE) + " bytes";
        return false;
    }

    // Where the body starts when the bytes read hold a whole head (after an empty line),
    // else 0. Bytes before `from` were searched already.
    size_t head_end(size_t from) const {
        const char* b = buf_.get();
        for (size_t i = from > 2 ? from - 2 : 0; i < end_; ++i) {
            if (b[i] != '\n') continue;
            if (i + 1 < end_ && b[i + 1] == '\n') return i + 2;
            if (i + 2 < end_ && b[i + 1] == '\r' && b[i + 2] == '\n') return i + 3;
        }
        return 0;
    }

    // Forgets the first `n` bytes read.
    void drop(size_t n) {
        std::memmove(buf_.get(), buf_.get() + n, end_ - n);
        end_ -= n;
    }

    void compact() {
        std::memmove(buf_.get() + out_, buf_.get() + pos_, end_ - pos_);
        end_ -= pos_ - out_;
        pos_ = out_;
    }

    IoResult fill() {
        size_t got = 0;
        const IoResult r = conn_.read(buf_.get() + end_, PIECE - end_, got);
        if (r == IoResult::ok) end_ += got;
        if (r == IoResult::failed) message = conn_.error();
        return r;
    }

    bool wait() {
        const int w = wait_socket(conn_.socket(), conn_.wants_write(), wait_ms_);
        if (w > 0) return true;
        message = w == 0 ? "timed out" : "the connection was lost";
        return false;
    }

    // Makes `n` bytes read into body bytes ready to hand on.
    void take(size_t n) {
        if (out_ != pos_) std::memmove(buf_.get() + out_, buf_.get() + pos_, n);
        out_ += n;
        pos_ += n;
    }

    // Turns what was read into body bytes, as far as the framing allows; false when the
    // chunked framing is broken.
    bool consume() {
        switch (framing_) {
            case Framing::none: done_ = true; return true;
            case Framing::close: take(end_ - pos_); return true;
            case Framing::length: {
                const auto n = static_cast<size_t>(std::min<std::uint64_t>(end_ - pos_, left_));
                take(n);
                left_ -= n;
                done_ = left_ == 0;
                return true;
            }
            case Framing::chunked: return consume_chunks();
        }
        return false;
    }

    bool consume_chunks() {
        const char* b = buf_.get();
        while (pos_ < end_ && !done_) {
            if (in_chunk_) {
                const auto n = static_cast<size_t>(std::min<std::uint64_t>(end_ - pos_, left_));
                take(n);
                left_ -= n;
                if (left_ == 0) {
                    in_chunk_ = false;
                    chunk_end_ = true;
                }
                continue;
            }
            if (chunk_end_) {
                // The line end after a chunk's data.
                if (b[pos_] == '\n') {
                    ++pos_;
                } else if (b[pos_] == '\r') {
                    if (pos_ + 1 == end_) return true;  // wait for the "\n"
                    if (b[pos_ + 1] != '\n') return false;
                    pos_ += 2;
                } else {
                    return false;
                }
                chunk_end_ = false;
                continue;
            }
            // A chunk-size line: hex digits, then optional extensions after ";".
            const char* nl = static_cast<const char*>(std::memchr(b + pos_, '\n', end_ - pos_));
            if (!nl) return end_ - pos_ <= MAX_CHUNK_LINE;
            std::string_view line(b + pos_, static_cast<size_t>(nl - (b + pos_)));
            if (line.size() > MAX_CHUNK_LINE) return false;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::uint64_t size = 0;
            size_t digits = 0;
            for (; digits < line.size() && ascii_hex_value(line[digits]) >= 0; ++digits) {
                if (digits == 15) return false;  // a size past 2^60 is no size
                size = size * 16 + static_cast<std::uint64_t>(ascii_hex_value(line[digits]));
            }
            std::string_view rest = line.substr(digits);
            while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
            if (digits == 0 || (!rest.empty() && rest.front() != ';')) return false;
            pos_ = static_cast<size_t>(nl - b) + 1;
            if (size == 0) {
                done_ = true;  // the last chunk: trailers are not needed on a closing connection
            } else {
                left_ = size;
                in_chunk_ = true;
            }
        }
        return true;
    }

    // Hands the body bytes ready to `sink`; false when it stops the transfer.
    bool deliver(const UpstreamSink& sink) {
        if (!out_) return true;
        body_bytes += out_;
        const bool go_on = !sink.on_data || sink.on_data(std::string_view(buf_.get(), out_));
        // What was read past the body bytes moves to the front.
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        out_ = 0;
        return go_on;
    }

    UpstreamConn& conn_;
    int wait_ms_;
    std::unique_ptr<char[]> buf_;
    size_t out_ = 0, pos_ = 0, end_ = 0;
    Framing framing_ = Framing::close;
    std::uint64_t left_ = 0;  // of the body (length), or of the current chunk
    bool in_chunk_ = false;
    bool chunk_end_ = false;
    bool done_ = false;
};

}  // namespace

std::optional<std::string> UpstreamHead::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

std::optional<std::uint64_t> framed_length(const UpstreamHead& head) {
    if (head.header("Transfer-Encoding")) return std::nullopt;
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : head.headers) {
        if (!iequals(name, "Content-Length")) continue;
        // Plain digits only, and few enough that the sum cannot wrap.
        if (value.empty() || value.size() > 18) return std::nullopt;
        std::uint64_t n = 0;
        for (const char c : value) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (length && *length != n) return std::nullopt;
        length = n;
    }
    return length;
}

bool safe_header_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

FetchResult fetch(const UpstreamRequest& req, const UpstreamSink& sink) {
    FetchResult result;
    // Every hop is fetched through the very parse that was checked for it.
    UrlParse target = req.parsed ? *req.parsed : curl_parse(req.url);
    for (int hop = 0;; ++hop) {
        if (!target.handle) {
            result.failure = hop ? FetchFailure::redirect
                                 : (target.no_scheme ? FetchFailure::request : FetchFailure::open);
            result.message = target.message;
            return result;
        }
        const std::string scheme =
            ascii_lower(curl_part(target.handle.get(), CURLUPART_SCHEME).value_or(""));
        if (scheme != "http" && scheme != "https") {
            result.failure = hop ? FetchFailure::redirect : FetchFailure::open;
            result.message = "unsupported url scheme: '" + scheme + "'";
            return result;
        }
        const std::optional<std::string> request =
            build_request(target.handle.get(), scheme, req.headers);
        if (!request) {
            result.failure = hop ? FetchFailure::redirect : FetchFailure::request;
            result.message = "no request can be made of this URL and these headers";
            return result;
        }
        std::unique_ptr<UpstreamConn> conn =
            open_upstream(target, scheme, req.timeout, result.message);
        if (!conn) {
            result.failure = FetchFailure::open;
            return result;
        }
        Exchange x(*conn, req.timeout);
        UpstreamHead head;
        if (!x.send_all(*request) || !x.read_head(head)) {
            result.failure = FetchFailure::open;
            result.message = x.message;
            return result;
        }

        const std::optional<std::string> location =
            is_redirect(head.status) ? head.header("Location") : std::nullopt;
        if (location) {
            // The redirect's own body is of no use.
            if (hop >= req.max_redirects) {
                result.failure = FetchFailure::open;
                result.message = "too many redirects";
                return result;
            }
            // The target, resolved by libcurl against the URL just fetched.
            const std::optional<std::string> next = curl_resolve(target.handle.get(), *location);
            if (!next) {
                result.failure = FetchFailure::redirect;
                result.message = "bad redirect target: '" + *location + "'";
                return result;
            }
            if (!req.check_redirect) {
                target = curl_parse(*next);
                continue;  // the scheme is checked at the top of the next hop
            }
            // A target that can name a host of its own (it has an authority or a scheme) is
            // judged as written too: libcurl's resolution decodes percent-escapes in the
            // host, and reads a host after "http:/", which would hide both from the check.
            const UrlParts written = split_url(*location);
            const bool own_host = written.has_authority || !written.scheme.empty();
            UpstreamCheck check = req.check_redirect(*next);
            if (!check.allowed || (own_host && !req.check_redirect(*location).allowed)) {
                result.failure = FetchFailure::redirect;
                result.message = "redirect to a host that is not allowed: '" + *next + "'";
                return result;
            }
            target = std::move(check.parse);
            continue;
        }

        Framing framing = Framing::close;
        std::uint64_t length = 0;
        if (!framing_of(head, framing, length)) {
            result.failure = FetchFailure::open;
            result.message = "the upstream's Content-Length is not valid";
            return result;
        }
        result.head = std::move(head);
        if (sink.on_head) sink.on_head(result.head);
        result.failure = x.read_body(framing, length, sink);
        result.body_bytes = x.body_bytes;
        if (result.failure == FetchFailure::body) {
            result.message = x.message;
            result.body_incomplete = x.incomplete;
        }
        return result;
    }
}

FetchAllResult fetch_all(const UpstreamRequest& req, std::uint64_t max_body, bool truncate) {
    FetchAllResult out;
    bool too_big = false;
    UpstreamSink sink;
    sink.on_head = [&](const UpstreamHead& h) { out.head = h; };
    sink.on_data = [&](std::string_view piece) {
        if (out.head.status < 200 || out.head.status > 299) return false;  // body not needed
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
    if (r.failure == FetchFailure::none || r.failure == FetchFailure::sink) {
        if (out.head.status < 200 || out.head.status > 299) {
            out.body.clear();
            out.message = "HTTP Error " + std::to_string(out.head.status) + ": " + out.head.reason;
            return out;
        }
        if (too_big && !truncate) {
            out.too_large = true;
            std::string().swap(out.body);
            out.message = "answer larger than " + std::to_string(max_body) + " bytes";
            return out;
        }
        out.ok = true;
        return out;
    }
    out.failure = r.failure;
    out.message = r.message;
    std::string().swap(out.body);
    return out;
}

}  // namespace qvx
