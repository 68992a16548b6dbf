// The /resolve route: the resolve payload for the video id "v".
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"
#include "server/routes.h"
#include "server/server.h"
#include "resolve/resolver.h"

namespace qvx {

namespace {

void fail(Handler& h, const std::string& id, const std::exception& e) {
    log("resolve error", id, describe(e));
    if (h.head_sent()) {
        h.close_after();  // never a second answer behind one already begun
        return;
    }
    h.error(502, message_of(e));
}

}  // namespace

void route_resolve(Handler& h, const QueryParams& params) {
    std::string id = first_value(params, "v");
    if (id.empty()) {
        h.error(400, "missing v");
        return;
    }
    try {
        std::shared_ptr<const Json> payload = resolve(id);
        h.json(*payload);
    } catch (const boost::system::system_error& e) {
        // A client dropped for accepting nothing ends silently, at the top-level catch.
        if (e.code() == boost::asio::error::timed_out) throw;
        fail(h, id, e);
    } catch (const std::exception& e) {
        fail(h, id, e);
    }
}

}  // namespace qvx
