// A libcurl share of TLS sessions and resolved names between the transfers of the process,
// with the locking that the library asks of a share used from several threads.
#pragma once

#include <mutex>
#include <vector>

namespace qvx {

class CurlShare {
public:
    // get() is null when the library could not make the share.
    CurlShare();
    ~CurlShare();
    // The library holds this object's address: it never moves.
    CurlShare(const CurlShare&) = delete;
    CurlShare& operator=(const CurlShare&) = delete;

    // libcurl's share handle (CURLSH*), to be set as CURLOPT_SHARE.
    void* get() const { return share_; }

private:
    struct Callbacks;  // the lock and unlock functions libcurl calls
    void* share_;
    std::vector<std::mutex> locks_;  // one per kind of shared data
};

}  // namespace qvx
