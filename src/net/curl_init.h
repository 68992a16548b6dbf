// libcurl's process-wide set-up, kept in net so that no other layer includes libcurl.
#pragma once

namespace qvx {

// Sets up libcurl for the process (its default global initialisation). Called once, before
// any other thread starts: libcurl's global set-up is not thread-safe.
void init_curl();

}  // namespace qvx
