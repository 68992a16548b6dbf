// How a route answers. A route gives a JSON answer, an error, an empty answer, or a
// streamed body (a head, pieces, an end); the server writes the wire: the status line, the
// headers in their order with CORS around the route's own, the framing and the closing of
// the connection. No call throws for a failed write: once the client has left (or a write
// failed otherwise) every further call does nothing, the streamed calls give false, and the
// connection closes after the request.
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "net/client.h"

namespace qvx {

struct Context;

using Headers = std::vector<std::pair<std::string, std::string>>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// Whose bytes an answer carries. An answer made from what an upstream sent (its body, its
// status, a table read from it) is made inert as a page: its head ends with
// "X-Content-Type-Options: nosniff" and "Content-Security-Policy: sandbox", so that opened in
// the browser it neither runs script in the companion's origin nor is read as another type.
// Media elements, MSE and fetches from the player do not look at either header.
enum class Carries {
    own,       // the companion's own answer (its JSON, its errors)
    upstream,  // bytes of an upstream, or a value made from them
};

class Answer {
public:
    virtual ~Answer() = default;

    virtual const Request& request() const = 0;
    // The settings, services and shared state of the server that serves the request.
    virtual Context& context() = 0;
    // The upstream client of this connection: its connections stay open for the next
    // request of the same connection, and the client hanging up ends its transfer.
    virtual UpstreamClient& upstream() = 0;
    // A second upstream client of this connection, for a read that asks for its next piece
    // while the current one streams; it behaves as upstream() does.
    virtual UpstreamClient& read_ahead() = 0;

    // `obj` as JSON with `status`: CORS, "Content-Type: application/json", its length and
    // "Cache-Control: no-store" (then the two inert headers when it carries upstream bytes).
    void json(const Json& obj, int status = 200, Carries carries = Carries::own) {
        json_text(to_json(obj), status, carries);
    }
    // A JSON text made earlier, answered as json() answers.
    virtual void json_text(std::string_view text, int status = 200,
                           Carries carries = Carries::own) = 0;
    // The ErrorBody {"ok": false, "error": message} with `status`.
    void error(int status, std::string_view message);
    // 204 with CORS and "Content-Length: 0".
    virtual void no_content() = 0;

    // Begins a streamed answer: `status`, CORS, `headers` in their order, then
    // "Cache-Control: no-store" (and, for upstream bytes, the two inert headers last). Without
    // "Content-Length" among `headers` (and for a status that has a body) the body is chunked
    // to an HTTP/1.1 client and ends with the connection otherwise. False when the head could
    // not be written.
    virtual bool begin(int status, const Headers& headers, Carries carries) = 0;
    // One piece of the body; false when it could not be written.
    virtual bool write(std::string_view piece) = 0;
    // The body is complete (the last chunk, when chunked).
    virtual void end() = 0;
    // The body stops short of what its head promised: the connection closes after it, which
    // is how the client learns of the failure.
    virtual void cut() = 0;
    // True once the head is out: a route never gives a second answer after it.
    virtual bool begun() const = 0;
    // True when the body of the head that is out is framed by its Content-Length.
    virtual bool length_framed() const = 0;
    // True once a write has failed: nothing more reaches the client.
    virtual bool failed() const = 0;
};

}  // namespace qvx
