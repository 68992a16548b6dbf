#pragma once

namespace qvx {

// Why a refresh is asked for: the address's expire= passed before the request went out,
// or the upstream answered 403 or 410 to it.
enum class RefreshCause { expired, refused };

}  // namespace qvx
