// The /health route: who answers, and the version of the extractor in use.
#include "core/settings.h"
#include "extractor/host.h"
#include "server/routes.h"

namespace qvx {

void route_health(Answer& a) {
    Json body = Json::object();
    body["ok"] = true;
    body["app"] = "qvx-companion";
    body["version"] = VERSION;
    body["ytdlp"] = installed_version();
    a.json(body);
}

}  // namespace qvx
