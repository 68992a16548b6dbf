// /proxy: one GET forwarded to an allowed upstream, its answer streamed back piece by piece.
#include "core/log.h"
#include "net/url.h"
#include "server/media_common.h"
#include "server/routes.h"

namespace qvx {

namespace {

const char* const PASS_THROUGH[] = {"Content-Type", "Content-Length", "Content-Range",
                                    "Accept-Ranges"};

}  // namespace

void route_proxy(Answer& a, const std::string& upstream) {
    std::optional<UpstreamRequest> req = player_request(a, upstream);
    if (!req) return;
    const Request& client = a.request();
    auto range = client.find(boost::beast::http::field::range);
    if (range != client.end() && !range->value().empty())
        req->headers.emplace_back("Range", std::string(range->value()));

    UpstreamSink sink;
    sink.on_head = [&](const UpstreamHead& head) {
        Headers out;
        // A length is passed on only when the upstream framed its body by it: after
        // de-chunking, a length sent beside "Transfer-Encoding" need not match the body.
        const std::optional<std::uint64_t> upstream_length = framed_length(head);
        bool ranges = false;
        for (const char* name : PASS_THROUGH) {
            std::optional<std::string> v;
            if (name == PASS_THROUGH[1]) {
                if (upstream_length) v = std::to_string(*upstream_length);
            } else {
                v = head.header(name);
            }
            // A value with control characters could split our own head: it stays behind.
            if (!v || v->empty() || !safe_header_value(*v)) continue;
            out.emplace_back(name, *v);
            if (name == PASS_THROUGH[3]) ranges = true;
        }
        if (!ranges) out.emplace_back("Accept-Ranges", "bytes");
        a.begin(head.status ? head.status : 200, out, Carries::upstream);
    };
    // A client that can take no more ends the transfer.
    sink.on_data = [&](std::string_view piece) { return a.write(piece); };

    FetchResult r = fetch(*req, sink);

    // The client is gone, or a write to it failed: the connection closes after this request.
    if (a.failed()) return;
    switch (r.failure) {
        case FetchFailure::none: a.end(); return;
        case FetchFailure::request: throw Error(ErrorKind::ValueError, r.message);
        case FetchFailure::open:
        case FetchFailure::redirect:
            log("proxy open error", describe(ErrorKind::URLError, r.message));
            a.error(502, r.message);
            return;
        case FetchFailure::body:
            // The head is out: the client learns of the failure by the connection closing.
            if (r.body_incomplete && a.length_framed()) {
                a.cut();
                return;
            }
            throw Error(ErrorKind::URLError, r.message);
        case FetchFailure::sink: a.cut(); return;
    }
}

}  // namespace qvx
