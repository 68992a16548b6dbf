#include "net/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/ascii.h"
#include "core/handle.h"
#include "core/process.h"
#include "net/tls_share.h"
#include "net/url.h"

namespace qvx {

namespace {

using Clock = std::chrono::steady_clock;

// The most read from the upstream at once, and the largest piece handed on: large pieces
// save system calls and wake-ups of the receiver on both sides.
constexpr long PIECE = 262144;

using CurlPtr = CPtr<CURL, curl_easy_cleanup>;
using SlistPtr = CPtr<curl_slist, curl_slist_free_all>;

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

struct Transfer {
    const UpstreamSink* sink = nullptr;
    double timeout = 30;
    Clock::time_point last_activity = Clock::now();
    UpstreamHead current;
    bool head_delivered = false;
    std::optional<std::string> redirect_to;
    bool sink_stopped = false;
    bool timed_out = false;
    curl_off_t last_dl = 0, last_ul = 0;
    std::uint64_t body_bytes = 0;
    // Body bytes received but not yet handed to the sink: at most one piece.
    std::string staged;

    void touch() { last_activity = Clock::now(); }

    // Hands the staged bytes to the sink; false when the sink stops the transfer.
    bool deliver() {
        if (staged.empty()) return true;
        bool go_on = !sink->on_data || sink->on_data(staged);
        staged.clear();
        touch();  // a slow receiver is not a silent upstream
        if (!go_on) sink_stopped = true;
        return go_on;
    }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->touch();
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
        t->current = UpstreamHead{};
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            t->current.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
            t->current.reason = rest.size() > 4 ? trim(rest.substr(4)) : "";
        }
        return len;
    }
    if (line == "\r\n" || line == "\n") {
        int status = t->current.status;
        if (status >= 100 && status < 200) return len;  // an interim answer; the real one follows
        if (is_redirect(status)) {
            if (auto loc = t->current.header("Location")) {
                t->redirect_to = *loc;
                return 0;  // stop here: the redirect's own body is of no use
            }
        }
        t->head_delivered = true;
        if (t->sink->on_head) t->sink->on_head(t->current);
        return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
        t->current.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    t->touch();
    if (!t->head_delivered) return len;
    t->body_bytes += len;
    // libcurl hands each read over in slices of at most 16 KiB. Gathered back into pieces
    // of up to 256 KiB they reach the client in a sixteenth of the writes; what is left
    // goes out from the progress callback, which libcurl calls after each pass of reads,
    // once the socket has nothing more waiting.
    std::string_view in(data, len);
    while (!in.empty()) {
        size_t take = std::min(in.size(), static_cast<size_t>(PIECE) - t->staged.size());
        t->staged.append(in.substr(0, take));
        in.remove_prefix(take);
        if (t->staged.size() == static_cast<size_t>(PIECE) && !t->deliver()) return 0;
    }
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->deliver()) return 1;
    if (dlnow != t->last_dl || ulnow != t->last_ul) {
        t->last_dl = dlnow;
        t->last_ul = ulnow;
        t->touch();
    }
    double idle = std::chrono::duration<double>(Clock::now() - t->last_activity).count();
    if (idle > t->timeout) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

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
    const std::string ca = env("SSL_CERT_FILE");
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
        // Declared before the transfer's handle, so that it outlives it.
        std::shared_ptr<TlsShare> tls;
        CurlPtr curl(curl_easy_init());
        if (!curl) {
            result.failure = FetchFailure::open;
            result.message = "cannot create a transfer";
            return result;
        }
        SlistPtr headers;
        curl_slist* list = nullptr;
        bool accept = false;
        for (const auto& [k, v] : req.headers) {
            list = curl_slist_append(list, (k + ": " + v).c_str());
            accept = accept || iequals(k, "Accept");
        }
        // Only the given headers: without this libcurl adds an "Accept" of its own.
        if (!accept) list = curl_slist_append(list, "Accept:");
        list = curl_slist_append(list, "Accept-Encoding: identity");
        list = curl_slist_append(list, "Connection: close");
        headers.reset(list);

        Transfer t;
        t.sink = &sink;
        t.staged.reserve(PIECE);
        t.timeout = req.timeout;
        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        curl_easy_setopt(c, CURLOPT_CURLU, target.handle.get());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.timeout * 1000));
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, PIECE);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        tls = attach_tls_share(c);
        if (!tls && !ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

        CURLcode rc = curl_easy_perform(c);

        if (t.redirect_to) {
            if (hop >= req.max_redirects) {
                result.failure = FetchFailure::open;
                result.message = "too many redirects";
                return result;
            }
            // The target, resolved by libcurl against the URL just fetched.
            const std::optional<std::string> next =
                curl_resolve(target.handle.get(), *t.redirect_to);
            if (!next) {
                result.failure = FetchFailure::redirect;
                result.message = "bad redirect target: '" + *t.redirect_to + "'";
                return result;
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
                result.failure = FetchFailure::redirect;
                result.message = "redirect to a host that is not allowed: '" + *next + "'";
                return result;
            }
            target = std::move(check.parse);
            continue;
        }

        // What the last read brought is delivered before the outcome counts.
        if (t.head_delivered) t.deliver();
        result.head = t.current;
        result.body_bytes = t.body_bytes;
        if (t.sink_stopped) {
            result.failure = FetchFailure::sink;
            return result;
        }
        if (rc == CURLE_OK && t.head_delivered) return result;
        if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT)
            result.message = "timed out";
        else if (rc == CURLE_OK)
            result.message = "the upstream sent no answer";
        else
            result.message = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        if (!t.head_delivered) {
            result.failure = FetchFailure::open;
        } else {
            result.failure = FetchFailure::body;
            result.body_incomplete = rc == CURLE_PARTIAL_FILE;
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
