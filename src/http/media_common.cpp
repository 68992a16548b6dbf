#include "http/media_common.h"

#include "app/log.h"
#include "http/url.h"

namespace qvx {

bool redirect_allowed(const std::string& url) {
    try {
        return host_allowed(url);
    } catch (const std::exception&) {
        return false;
    }
}

std::string describe_fetch(const FetchAllResult& r) {
    return describe(r.failure == FetchFailure::none ? "HTTPError" : "URLError", r.message);
}

}  // namespace qvx
