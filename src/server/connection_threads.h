// The threads that serve the server's connections: one connection at a time each, with the
// number of connections served at once bounded by a cap and the refusals beyond it bounded
// too.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace qvx {

struct Context;

// Each thread serves one connection at a time, its requests one after another, and then
// waits for the next connection. Threads are made, already detached, only when none is idle,
// and one that stays idle for a while ends, so a burst gives its threads back. Their number
// is bounded by the connection cap plus a small number of threads that refuse connections.
class ConnectionThreads {
public:
    ConnectionThreads(int cap, Context& context) : cap_(cap), context_(context) {}
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;

    // Counts `sock` as open and hands it to a thread; one over the cap is answered 503 and
    // closed instead (on a thread of its own while few are, else right here without waiting).
    void dispatch(boost::asio::ip::tcp::socket sock);

    // Shuts down every connection in progress, ends the idle threads, and returns once no
    // thread is left. Each connection's own waits are bounded, so this wait is too.
    void shut_down();

private:
    struct Worker {
        std::condition_variable wake;
        std::optional<boost::asio::ip::tcp::socket> sock;  // the connection handed over,
                                                           // until it is done
        bool refuse = false;
    };

    void work(Worker* w);

    const int cap_;
    Context& context_;
    std::mutex mutex_;
    std::condition_variable ended_;  // a thread ended
    std::vector<Worker*> idle_;      // the most recently idle last: it is handed work first
    std::vector<Worker*> busy_;      // serving a connection
    int open_ = 0;                   // connections being served
    int refusing_ = 0;               // connections being refused
    int threads_ = 0;                // threads started and not yet ended
    bool stopping_ = false;
};

}  // namespace qvx
