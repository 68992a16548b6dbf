// /proxy: one browser GET read from an allowed upstream (in bounded pieces where the read
// is long, see net/ranged_read.h) and streamed back as one answer. A body that breaks off
// or stalls is asked again for its rest, and an address that /resolve handed out is
// refreshed when it has expired or is refused, so the player sees one whole body.
#include "core/ascii.h"
#include "core/log.h"
#include "net/ranged_read.h"
#include "server/context.h"
#include "server/media_common.h"
#include "server/routes.h"

namespace qvx {

namespace {

const char* const PASS_THROUGH[] = {"Content-Type", "Content-Length", "Content-Range",
                                    "Accept-Ranges"};

// The pass-through headers of `head`, in their order, with the length and range it
// announces; "Accept-Ranges: bytes" when the upstream gave none.
Headers pass_through(const ReadHead& head) {
    Headers out;
    bool ranges = false;
    for (const char* name : PASS_THROUGH) {
        std::optional<std::string> v;
        if (name == PASS_THROUGH[1]) {
            // A length only where the body is framed by it: never beside the chunked coding,
            // nor on an answer that has no body.
            if (head.content_length) v = std::to_string(*head.content_length);
        } else if (name == PASS_THROUGH[2]) {
            v = head.content_range;
        } else {
            v = head.upstream->header(name);
        }
        // A value with control characters could split our own head: it stays behind.
        if (!v || v->empty() || !safe_header_value(*v)) continue;
        out.emplace_back(name, *v);
        if (name == PASS_THROUGH[3]) ranges = true;
    }
    if (!ranges) out.emplace_back("Accept-Ranges", "bytes");
    return out;
}

// What the read asks of the memory of handed-out addresses. For an address no /resolve
// handed out, nothing: it is read as it stands.
AddressHooks address_hooks(const HandedOutAddresses& memory) {
    AddressHooks hooks;
    if (memory.address_expired) hooks.expired = memory.address_expired;
    if (memory.refresh) hooks.refresh = memory.refresh;
    return hooks;
}

}  // namespace

void route_proxy(Answer& a, const std::string& upstream) {
    Context& context = a.context();
    const HandedOutAddresses& memory = context.addresses;
    std::optional<UpstreamRequest> req;
    // A handed-out address is asked for as its newest stand-in, which must pass the host
    // check as well; an address that fails it is read as it was handed out. Any other
    // address is read as it stands, and never refreshed.
    const bool handed_out = memory.handed_out && !upstream.empty() && memory.handed_out(upstream);
    if (handed_out && memory.current_address) {
        const std::string now = memory.current_address(upstream);
        if (now != upstream) req = refreshed_request(context, now);
    }
    if (!req) req = player_request(a, upstream);
    if (!req) return;
    const Request& client = a.request();
    std::optional<std::string> range;
    auto field = client.find(boost::beast::http::field::range);
    if (field != client.end() && !field->value().empty()) range = std::string(field->value());

    ReadOptions options;
    options.piece_sizes = &context.piece_sizes;
    options.ahead = &a.read_ahead();
    options.stall_seconds = context.services.stall_seconds;
    if (handed_out) options.hooks = address_hooks(memory);
    ReadSink sink;
    sink.on_head = [&a](const ReadHead& head) {
        return a.begin(head.status, pass_through(head), Carries::upstream);
    };
    // A client that can take no more ends the read.
    sink.on_data = [&a](std::string_view piece) { return a.write(piece); };

    const ReadResult r = ranged_read(a.upstream(), *req, range, options, sink);

    // The client is gone, or a write to it failed: the connection closes after this request.
    if (a.failed()) return;
    switch (r.end) {
        case ReadEnd::complete: a.end(); return;
        case ReadEnd::stopped:
        case ReadEnd::cut: a.cut(); return;
        case ReadEnd::open: {
            const FetchError failure =
                r.failure.value_or(FetchError{FetchFailure::open, "no answer", false});
            if (failure.kind == FetchFailure::request)
                throw Error(ErrorKind::ValueError, failure.message);
            log("proxy open error", describe(ErrorKind::URLError, failure.message));
            a.error(502, failure.message);
            return;
        }
        case ReadEnd::body: {
            const FetchError failure =
                r.failure.value_or(FetchError{FetchFailure::body, "the body broke off", false});
            // The head is out: the client learns of the failure by the connection closing.
            if (failure.body_incomplete && a.length_framed()) {
                a.cut();
                return;
            }
            throw Error(ErrorKind::URLError, failure.message);
        }
    }
}

}  // namespace qvx
