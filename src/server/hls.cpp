// /hls: a playlist fetched from an allowed upstream and answered with every address in it
// rewritten into a local URL.
#include "core/log.h"
#include "core/utf8.h"
#include "media/hls_rewrite.h"
#include "server/context.h"
#include "server/media_common.h"
#include "server/routes.h"

namespace qvx {

namespace {
// The largest playlist read: the transfer stops at the first byte beyond it.
constexpr std::uint64_t PLAYLIST_LIMIT = 16 * 1024 * 1024;
// The largest rewritten playlist: each line grows into a local URL that holds the whole
// encoded address, so the answer is bounded on its own.
constexpr std::size_t REWRITTEN_LIMIT = 64 * 1024 * 1024;
}  // namespace

void route_hls(Answer& a, const std::string& upstream) {
    std::optional<UpstreamRequest> req = player_request(a, upstream);
    if (!req) return;
    auto too_large = [&a] {
        log("hls fetch error", describe(ErrorKind::ValueError, "playlist too large"));
        a.error(502, "playlist too large");
    };
    FetchAllResult r = a.upstream().fetch_all(*req, PLAYLIST_LIMIT);
    if (r.failure) {
        const FetchError& failure = *r.failure;
        if (failure.kind == FetchFailure::too_large) {
            too_large();
            return;
        }
        if (failure.kind == FetchFailure::request)
            throw Error(ErrorKind::ValueError, failure.message);
        log("hls fetch error", describe_fetch(failure));
        a.error(502, failure.message);
        return;
    }
    std::string text = utf8_sanitize(r.body);
    std::string().swap(r.body);  // the raw bytes are no longer needed
    // Relative addresses resolve against the URL as requested, not where redirects led.
    std::optional<std::string> rewritten =
        rewrite_hls(text, upstream, a.context().settings.port, REWRITTEN_LIMIT);
    std::string().swap(text);
    if (!rewritten) {
        too_large();
        return;
    }
    const std::string body = std::move(*rewritten);
    if (a.begin(200,
                {{"Content-Type", "application/vnd.apple.mpegurl"},
                 {"Content-Length", std::to_string(body.size())}},
                Carries::upstream) &&
        a.write(body))
        a.end();
}

}  // namespace qvx
