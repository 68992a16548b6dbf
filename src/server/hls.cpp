// /hls: a playlist fetched from an allowed upstream and answered with every address in it
// rewritten into a local URL.
//
// A playlist address that a resolve answer handed out (its HLS master, or a variant that
// /hls read from such a master) is asked for at its newest address: refreshed first when
// its expire= has passed, and again when the upstream refuses it with 403 or 410. A master
// is refreshed by the resolver; a variant through its master, whose new text maps it to its
// match there. Every other address is fetched as it came.
#include "core/log.h"
#include "core/refresh_cause.h"
#include "core/utf8.h"
#include "media/hls_rewrite.h"
#include "net/upstream_check.h"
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

void refresh_failed(std::string_view message) {
    log("proxy refresh failed", describe(ErrorKind::ValueError, message));
}

// A variant's new address: its master refreshed, the new master fetched and its variants
// noted, which maps the old variants to their matches.
std::optional<std::string> refreshed_variant(Answer& a, const std::string& url,
                                             const std::string& master, RefreshCause cause) {
    Resolver& resolver = a.context().resolver;
    std::optional<std::string> new_master = resolver.refresh(master, cause);
    if (!new_master) return std::nullopt;  // the resolver has said why
    std::optional<UpstreamRequest> req = refreshed_request(a.context(), *new_master);
    if (!req) {
        refresh_failed("the new master playlist's host is not allowed");
        return std::nullopt;
    }
    FetchAllResult r = a.upstream().fetch_all(*req, PLAYLIST_LIMIT);
    if (r.failure) {
        log("proxy refresh failed", describe_fetch(*r.failure));
        return std::nullopt;
    }
    std::vector<HlsVariant> variants;
    try {
        if (!rewrite_hls(utf8_sanitize(r.body), *new_master, a.context().settings.port,
                         REWRITTEN_LIMIT, variants)) {
            refresh_failed("playlist too large");
            return std::nullopt;
        }
    } catch (const Error& e) {
        log("proxy refresh failed", describe(e));
        return std::nullopt;
    }
    resolver.note_variants(*new_master, variants);
    std::string now_at = resolver.current_address(url);
    if (now_at == url) {
        refresh_failed("no matching variant in the new master playlist");
        return std::nullopt;
    }
    return now_at;
}

// The request standing for the handed-out playlist `url` after a refresh, or none when
// nothing new stands for it (or what does fails the host check).
std::optional<UpstreamRequest> refreshed_playlist(Answer& a, const std::string& url,
                                                  RefreshCause cause) {
    Resolver& resolver = a.context().resolver;
    std::optional<std::string> fresh;
    if (std::optional<std::string> master = resolver.variant_master(url))
        fresh = refreshed_variant(a, url, *master, cause);
    else
        fresh = resolver.refresh(url, cause);
    if (!fresh) return std::nullopt;
    std::optional<UpstreamRequest> req = refreshed_request(a.context(), *fresh);
    if (!req) refresh_failed("the new playlist's host is not allowed");
    return req;
}

bool refused(const FetchAllResult& r) {
    return r.failure && r.failure->kind == FetchFailure::status &&
           (r.head.status == 403 || r.head.status == 410);
}

}  // namespace

void route_hls(Answer& a, const std::string& upstream) {
    std::optional<UpstreamRequest> req = player_request(a, upstream);
    if (!req) return;
    Resolver& resolver = a.context().resolver;
    // A handed-out address goes out as its newest one; one whose expire= has passed is
    // refreshed first, and goes out unchanged when nothing new stands for it.
    if (const std::string at = resolver.current_address(upstream); at != upstream) {
        if (auto moved = refreshed_request(a.context(), at)) req = std::move(moved);
    }
    if (resolver.address_expired(req->url)) {
        if (auto fresh = refreshed_playlist(a, req->url, RefreshCause::expired))
            req = std::move(fresh);
    }
    auto too_large = [&a] {
        log("hls fetch error", describe(ErrorKind::ValueError, "playlist too large"));
        a.error(502, "playlist too large");
    };
    FetchAllResult r = a.upstream().fetch_all(*req, PLAYLIST_LIMIT);
    if (refused(r) && resolver.handed_out(req->url)) {
        if (auto fresh = refreshed_playlist(a, req->url, RefreshCause::refused)) {
            req = std::move(fresh);
            r = a.upstream().fetch_all(*req, PLAYLIST_LIMIT);
        }
    }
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
    // Relative addresses resolve against the URL as requested (the newest address of a
    // refreshed one), not where redirects led. The variants of a handed-out master are
    // remembered, so that they can be refreshed through it.
    std::optional<std::string> rewritten;
    const int port = a.context().settings.port;
    if (resolver.handed_out(req->url)) {
        std::vector<HlsVariant> variants;
        rewritten = rewrite_hls(text, req->url, port, REWRITTEN_LIMIT, variants);
        if (rewritten) resolver.note_variants(req->url, variants);
    } else {
        rewritten = rewrite_hls(text, req->url, port, REWRITTEN_LIMIT);
    }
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
