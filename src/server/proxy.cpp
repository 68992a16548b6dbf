// /proxy: one GET forwarded to an allowed upstream, its answer streamed back piece by piece.
// A body that breaks off is asked again for its rest, so the player sees one whole body.
#include <algorithm>

#include "core/ascii.h"
#include "core/log.h"
#include "server/media_common.h"
#include "server/routes.h"

namespace qvx {

namespace {

const char* const PASS_THROUGH[] = {"Content-Type", "Content-Length", "Content-Range",
                                    "Accept-Ranges"};

// How often one answer's body may be taken up again after its upstream connection failed.
constexpr int MAX_MENDS = 3;

// The bytes [first, last] of a resource whose whole length is `total` ("*" when unknown),
// as "Content-Range" gives them.
struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::string total;
    std::uint64_t size() const { return last - first + 1; }
};

std::optional<std::uint64_t> digits(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (!ascii_digit(c)) return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// "bytes <first>-<last>/<total>".
std::optional<Span> content_range(std::string_view v) {
    if (v.size() < 6 || !iequals(v.substr(0, 6), "bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const size_t dash = v.find('-');
    const size_t slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = digits(v.substr(0, dash));
    const auto last = digits(v.substr(dash + 1, slash - dash - 1));
    const std::string_view total = v.substr(slash + 1);
    if (!first || !last || *last < *first) return std::nullopt;
    if (total != "*") {
        const auto whole = digits(total);
        if (!whole || *last >= *whole) return std::nullopt;
    }
    return Span{*first, *last, std::string(total)};
}

// The span that the body of `head` holds, when a broken body of it can be asked again for:
// a 200 or a single-range 206 whose length is known.
std::optional<Span> body_span(const UpstreamHead& head) {
    if (!head.content_length || *head.content_length == 0) return std::nullopt;
    const std::uint64_t length = *head.content_length;
    if (head.status == 200) return Span{0, length - 1, std::to_string(length)};
    if (head.status != 206) return std::nullopt;
    std::optional<Span> span = content_range(head.header("Content-Range").value_or(""));
    if (!span || span->size() != length) return std::nullopt;
    return span;
}

// What "If-Range" carries when the rest is asked for: a strong entity tag, else the date
// of the last change (a weak tag cannot stand in "If-Range").
std::optional<std::string> validator(const UpstreamHead& head) {
    std::optional<std::string> tag = head.header("ETag");
    if (tag && !tag->empty() && tag->rfind("W/", 0) != 0 && safe_header_value(*tag)) return tag;
    std::optional<std::string> date = head.header("Last-Modified");
    if (date && !date->empty() && safe_header_value(*date)) return date;
    return std::nullopt;
}

// What tells one version of a resource from another.
struct Tags {
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
};

// Whether `later` is an answer about the same version of the resource as the one `first`
// came from: the same entity tag when there was one, else the same date of the last change
// when there was one (a later answer without it may be of another version).
bool same_resource(const Tags& first, const UpstreamHead& later) {
    if (first.etag) return later.header("ETag") == first.etag;
    if (first.last_modified) return later.header("Last-Modified") == first.last_modified;
    return true;
}

// Whether `rest` is the rest of the body that `first` (its span `span`, its tags `tags`)
// broke off in, starting at byte `next`: a 206 of the same version for exactly the bytes
// from `next` to the span's end, whose body, framed by its length, is exactly that long. Any
// other answer is no rest of it, and nothing of it may reach the client.
bool rest_fits(const UpstreamHead& rest, const Span& span, std::uint64_t next, const Tags& tags) {
    if (rest.status != 206) return false;
    const std::optional<Span> got = content_range(rest.header("Content-Range").value_or(""));
    return got && got->first == next && got->last == span.last && got->total == span.total &&
           rest.content_length == got->size() && same_resource(tags, rest);
}

// `req` with its "Range" (and "If-Range") replaced so that it asks for `span` from `next`.
UpstreamRequest rest_of(const UpstreamRequest& req, const Span& span, std::uint64_t next,
                        const std::optional<std::string>& if_range) {
    UpstreamRequest again = req;
    auto& h = again.headers;
    h.erase(std::remove_if(h.begin(), h.end(),
                           [](const auto& kv) {
                               return iequals(kv.first, "Range") || iequals(kv.first, "If-Range");
                           }),
            h.end());
    h.emplace_back("Range", "bytes=" + std::to_string(next) + "-" + std::to_string(span.last));
    if (if_range) h.emplace_back("If-Range", *if_range);
    return again;
}

}  // namespace

void route_proxy(Answer& a, const std::string& upstream) {
    std::optional<UpstreamRequest> req = player_request(a, upstream);
    if (!req) return;
    const Request& client = a.request();
    auto range = client.find(boost::beast::http::field::range);
    if (range != client.end() && !range->value().empty())
        req->headers.emplace_back("Range", std::string(range->value()));

    std::optional<Span> span;
    std::optional<std::string> if_range;
    Tags first_head_tags;
    UpstreamSink sink;
    sink.on_head = [&](const UpstreamHead& head) {
        Headers out;
        bool ranges = false;
        for (const char* name : PASS_THROUGH) {
            std::optional<std::string> v;
            if (name == PASS_THROUGH[1]) {
                // A length only where the upstream framed its body by it: never beside the
                // chunked coding, nor on an answer that has no body.
                if (head.content_length) v = std::to_string(*head.content_length);
            } else {
                v = head.header(name);
            }
            // A value with control characters could split our own head: it stays behind.
            if (!v || v->empty() || !safe_header_value(*v)) continue;
            out.emplace_back(name, *v);
            if (name == PASS_THROUGH[3]) ranges = true;
        }
        if (!ranges) out.emplace_back("Accept-Ranges", "bytes");
        span = body_span(head);
        if_range = validator(head);
        first_head_tags = Tags{head.header("ETag"), head.header("Last-Modified")};
        return a.begin(head.status, out, Carries::upstream);
    };
    // A client that can take no more ends the transfer.
    sink.on_data = [&](std::string_view piece) { return a.write(piece); };

    UpstreamClient& client_upstream = a.upstream();
    FetchResult r = client_upstream.fetch(*req, sink);

    // The client is gone, or a write to it failed: the connection closes after this request.
    if (a.failed()) return;
    if (!r.failure) {
        a.end();
        return;
    }
    const FetchError& failure = *r.failure;
    switch (failure.kind) {
        case FetchFailure::request: throw Error(ErrorKind::ValueError, failure.message);
        case FetchFailure::open:
        case FetchFailure::redirect:
            log("proxy open error", describe(ErrorKind::URLError, failure.message));
            a.error(502, failure.message);
            return;
        case FetchFailure::sink: a.cut(); return;
        case FetchFailure::body:
        // A streamed fetch delivers every status and has no bound of its own: these two
        // come only from fetch_all.
        case FetchFailure::status:
        case FetchFailure::too_large: break;
    }

    // The upstream failed within the body: the rest is asked for, and it joins the body only
    // when it is the same resource, starts exactly where the body broke off and is exactly as
    // long as what is missing (rest_fits).
    std::uint64_t delivered = r.body_bytes;
    for (int mend = 0; mend < MAX_MENDS && span && delivered < span->size(); ++mend) {
        const std::uint64_t next = span->first + delivered;
        bool joined = false;
        UpstreamSink rest;
        rest.on_head = [&](const UpstreamHead& head) {
            joined = rest_fits(head, *span, next, first_head_tags);
            if (joined) log("proxy resumed " + std::to_string(delivered) + " bytes in");
            return joined;
        };
        rest.on_data = sink.on_data;
        FetchResult more = client_upstream.fetch(rest_of(*req, *span, next, if_range), rest);
        delivered += more.body_bytes;
        if (a.failed()) return;
        if (!more.failure) {
            a.end();
            return;
        }
        if (more.failure->kind != FetchFailure::body) {
            // The rest was refused or could not be had; a client that hung up needs no word.
            if (joined) {
                a.cut();
                return;
            }
            break;
        }
    }
    // The head is out: the client learns of the failure by the connection closing.
    if (failure.body_incomplete && a.length_framed()) {
        a.cut();
        return;
    }
    throw Error(ErrorKind::URLError, failure.message);
}

}  // namespace qvx
