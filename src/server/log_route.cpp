// The /log route: a message from the extension, one line in the reclaim log.
#include <cstdio>
#include <ctime>

#include "core/log.h"
#include "core/process.h"
#include "core/settings.h"
#include "server/routes.h"

namespace qvx {

void route_log(Answer& a, const QueryParams& params) {
    std::string m = first_value(params, "m");
    if (!m.empty()) {
        std::time_t t = std::time(nullptr);
        std::tm tm = local_time(t);
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
        // One message, one line: cut to its bound and with its control characters escaped.
        std::string line = stamp + relay_text(m);
        line += line_end();
        append_log(reclaim_log_path(), line, LOG_MAX_BYTES);  // a failure is ignored
    }
    a.no_content();
}

}  // namespace qvx
