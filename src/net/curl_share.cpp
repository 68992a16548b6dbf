/*
 * Wraps one libcurl share of TLS sessions and DNS results; libcurl locks each kind of shared data
 * through static callbacks that reach this object's per-kind mutexes.
 */
#include "net/curl_share.h"

#include <curl/curl.h>

#include <cstddef>

namespace qvx {

struct CurlShare::Callbacks {
    // The kind's enum value indexes locks_, which is sized CURL_LOCK_DATA_LAST; shared and
    // exclusive access take the same mutex.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<CurlShare*>(user)->locks_[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<CurlShare*>(user)->locks_[static_cast<std::size_t>(data)].unlock();
    }
};

CurlShare::CurlShare() : share_(curl_share_init()), locks_(CURL_LOCK_DATA_LAST) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Callbacks::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Callbacks::unlock);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

CurlShare::~CurlShare() {
    if (share_) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

}  // namespace qvx
