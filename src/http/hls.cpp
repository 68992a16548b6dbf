// /hls: a playlist fetched from an allowed upstream and answered with every address in it
// rewritten into a local URL.
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "app/log.h"
#include "http/hls_rewrite.h"
#include "http/media_common.h"
#include "http/routes.h"
#include "http/server.h"
#include "http/url.h"
#include "http/utf8.h"

namespace qvx {

void route_hls(Handler& h, const std::string& upstream) {
    std::optional<UpstreamRequest> req = player_request(h, upstream);
    if (!req) return;
    FetchAllResult r = fetch_all(*req);
    if (!r.ok) {
        if (r.failure == FetchFailure::request) throw Error("ValueError", r.message);
        log("hls fetch error", describe_fetch(r));
        h.error(502, r.message);
        return;
    }
    // Relative addresses resolve against the URL as requested, not where redirects led.
    std::string body = detail::rewrite_hls(utf8_sanitize(r.body), upstream);
    Headers out;
    Handler::cors(out);
    out.emplace_back("Content-Type", "application/vnd.apple.mpegurl");
    out.emplace_back("Content-Length", std::to_string(body.size()));
    out.emplace_back("Cache-Control", "no-store");
    h.send_head(200, out);
    try {
        h.send_body(body);
    } catch (const boost::system::system_error& e) {
        if (is_broken_pipe(e.code()) || e.code() == boost::asio::error::connection_aborted) {
            h.close_after();
            return;
        }
        throw;
    }
}

}  // namespace qvx
