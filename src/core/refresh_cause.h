// Why the refresh of a handed-out media or playlist address is asked for. Named here, at the
// bottom, so that the ranged read below the routes and the resolver above it share one type.
#pragma once

namespace qvx {

enum class RefreshCause {
    expired,  // the address's expire= had passed before the request went out
    refused,  // the upstream answered 403 or 410 to it
};

}  // namespace qvx
