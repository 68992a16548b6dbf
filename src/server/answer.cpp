/*
 * Builds the ErrorBody object and answers it through json() with the given status.
 */
#include "server/answer.h"

namespace qvx {

void Answer::error(int status, std::string_view message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = std::string(message);
    json(body, status);
}

}  // namespace qvx
