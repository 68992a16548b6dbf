// /proxy: one GET forwarded to an allowed upstream, its answer streamed back piece by piece.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "core/log.h"
#include "server/media_common.h"
#include "server/routes.h"
#include "server/server.h"
#include "net/url.h"

namespace qvx {

namespace {

const char* const PASS_THROUGH[] = {"Content-Type", "Content-Length", "Content-Range",
                                    "Accept-Ranges"};

// True when a failed write means the client went away in the way that ends a copy quietly.
bool client_left(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        return is_broken_pipe(e.code()) || e.code() == boost::asio::error::connection_aborted;
    } catch (...) {
        return false;
    }
}

bool has_no_body(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

}  // namespace

void route_proxy(Handler& h, const std::string& upstream) {
    std::optional<UpstreamRequest> req = player_request(h, upstream);
    if (!req) return;
    const Request& client = h.request();
    auto range = client.find(boost::beast::http::field::range);
    if (range != client.end() && !range->value().empty())
        req->headers.emplace_back("Range", std::string(range->value()));

    // Failures of the client connection inside the transfer callbacks are kept here and
    // dealt with once the upstream transfer has been closed.
    std::exception_ptr client_error;
    bool framed_by_length = true;
    UpstreamSink sink;
    sink.on_head = [&](const UpstreamHead& head) {
        Headers out;
        Handler::cors(out);
        // A length is passed on only when the upstream framed its body by it: after
        // de-chunking, a length sent beside "Transfer-Encoding" need not match the body.
        const std::optional<std::uint64_t> upstream_length = framed_length(head);
        bool ranges = false;
        bool length = false;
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
            if (name == PASS_THROUGH[1]) length = true;
        }
        if (!ranges) out.emplace_back("Accept-Ranges", "bytes");
        out.emplace_back("Cache-Control", "no-store");
        int status = head.status ? head.status : 200;
        Framing framing = Framing::length;
        if (!length && !has_no_body(status))
            framing = client.version() >= 11 ? Framing::chunked : Framing::until_close;
        framed_by_length = framing == Framing::length;
        try {
            h.send_head(status, out, framing);
        } catch (...) {
            client_error = std::current_exception();
        }
    };
    sink.on_data = [&](std::string_view piece) {
        if (client_error) return false;
        try {
            h.send_body(piece);
            return true;
        } catch (...) {
            client_error = std::current_exception();
            return false;
        }
    };

    FetchResult r = fetch(*req, sink);

    if (client_error) {
        if (client_left(client_error)) {
            h.close_after();
            return;
        }
        std::rethrow_exception(client_error);
    }
    switch (r.failure) {
        case FetchFailure::none:
            h.end_body();
            return;
        case FetchFailure::request:
            throw Error(ErrorKind::ValueError, r.message);
        case FetchFailure::open:
        case FetchFailure::redirect:
            log("proxy open error", describe(ErrorKind::URLError, r.message));
            h.error(502, r.message);
            return;
        case FetchFailure::body:
            // The head is out: the client learns of the failure by the connection closing.
            if (r.body_incomplete && framed_by_length) {
                h.close_after();
                return;
            }
            throw Error(ErrorKind::URLError, r.message);
        case FetchFailure::sink:
            h.close_after();
            return;
    }
}

}  // namespace qvx
