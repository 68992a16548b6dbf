// The /health route: who answers, and the version of the extractor in use.
#include <string>
#include <utility>

#include "core/settings.h"
#include "server/context.h"
#include "server/routes.h"

namespace qvx {

namespace {

std::string health_text(const std::string& ytdlp) {
    Json body = Json::object();
    body["ok"] = true;
    body["app"] = "qvx-companion";
    body["version"] = VERSION;
    body["ytdlp"] = ytdlp;
    return to_json(body);
}

}  // namespace

void route_health(Answer& a) {
    // The answer changes only with the extractor's version: made again when that changes.
    thread_local std::string made_for;
    thread_local std::string text = health_text(made_for);
    std::string ytdlp = a.context().services.installed_version();
    if (ytdlp != made_for) {
        text = health_text(ytdlp);
        made_for = std::move(ytdlp);
    }
    a.json_text(text);
}

}  // namespace qvx
