// The /resolve route: the resolve payload for the video id "v".
#include "core/log.h"
#include "server/context.h"
#include "server/routes.h"

namespace qvx {

void route_resolve(Answer& a, const QueryParams& params) {
    std::string id = first_value(params, "v");
    if (id.empty()) {
        a.error(400, "missing v");
        return;
    }
    std::shared_ptr<const Json> payload;
    try {
        payload = a.context().resolver.resolve(id);
    } catch (const std::exception& e) {
        log("resolve error", id, describe(e));
        a.error(502, message_of(e));
        return;
    }
    a.json(*payload);
}

}  // namespace qvx
