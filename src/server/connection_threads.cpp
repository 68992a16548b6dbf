#include "server/connection_threads.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>

#include "core/process.h"
#include "server/context.h"
#include "server/handler.h"

namespace qvx {

using tcp = boost::asio::ip::tcp;

namespace {

// Refused connections get their 503 on a connection thread, which reads what the client
// still sends before closing (a close with unread bytes resets the connection and can
// destroy the answer). At most this many at once; beyond that the accepting thread writes
// the 503 itself without waiting and closes at once.
constexpr int REFUSAL_THREADS = 16;
// A connection thread that has had no connection for this long ends.
constexpr auto IDLE_THREAD_LINGER = std::chrono::seconds(10);

}  // namespace

void ConnectionThreads::dispatch(tcp::socket sock) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool refuse = open_ >= cap_;
    if (refuse && refusing_ >= REFUSAL_THREADS) {
        lock.unlock();
        Handler(sock, context_).refuse(false);
        return;
    }
    ++(refuse ? refusing_ : open_);
    if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->sock.emplace(std::move(sock));
        w->refuse = refuse;
        // Under the lock: once it is released the thread may serve, go idle, expire and
        // take its condition variable with it.
        w->wake.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    auto* w = new (std::nothrow) Worker;
    if (w) {
        w->sock.emplace(std::move(sock));
        w->refuse = refuse;
        if (start_detached_thread([this, w] { work(w); })) return;
        delete w;  // no thread: the connection closes here
    }
    lock.lock();
    --(refuse ? refusing_ : open_);
    --threads_;
    ended_.notify_all();
}

void ConnectionThreads::shut_down() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    context_.stopping = true;
    for (Worker* w : busy_) {
        boost::system::error_code ec;
        // The descriptor stays open until its thread closes it, under this lock.
        w->sock->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (Worker* w : idle_) w->wake.notify_one();
    ended_.wait(lock, [this] { return threads_ == 0; });
}

void ConnectionThreads::work(Worker* w) {
    std::unique_ptr<Worker> own(w);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) {
            boost::system::error_code ec;
            w->sock->shutdown(tcp::socket::shutdown_both, ec);
        }
        busy_.push_back(w);
        lock.unlock();
        try {
            Handler h(*w->sock, context_);
            if (w->refuse)
                h.refuse(true);
            else
                h.run();
        } catch (...) {
        }
        lock.lock();
        busy_.erase(std::find(busy_.begin(), busy_.end(), w));
        w->sock.reset();  // the connection closes here, under the lock
        --(w->refuse ? refusing_ : open_);
        idle_.push_back(w);
        if (!w->wake.wait_for(lock, IDLE_THREAD_LINGER,
                              [this, w] { return w->sock.has_value() || stopping_; }) ||
            !w->sock) {
            idle_.erase(std::find(idle_.begin(), idle_.end(), w));
            --threads_;
            // Last under the lock: once it is released the server may be gone.
            ended_.notify_all();
            return;
        }
    }
}

}  // namespace qvx
