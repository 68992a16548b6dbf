/*
 * Runs libcurl's default process-wide initialisation, once per process.
 */
#include "net/curl_init.h"

#include <curl/curl.h>

namespace qvx {

void init_curl() { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace qvx
