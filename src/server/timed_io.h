// Socket I/O with deadlines on a connection's non-blocking socket: every wait for the client
// has a time-out, and the waits of a server that is stopping end early.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/system_error.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace qvx {

// Waits until `sock` can be read (or written) or `deadline` passes; false on the deadline,
// when the wait itself fails, or, with `stop`, once that is set (looked at every few hundred
// milliseconds where shutting the socket down does not end the wait).
bool wait_until(boost::asio::ip::tcp::socket& sock, bool for_write,
                std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>* stop = nullptr);

// True when `ec` only says that a non-blocking call would have had to wait.
bool would_block(const boost::system::error_code& ec);

// True when a failed read or write with `ec` means the client left: a broken pipe, a
// connection reset, shut down or aborted, or a client dropped for accepting nothing for the
// time-out (timed_out). The request then ends silently and the connection closes.
bool client_left(const boost::system::error_code& ec);

// The read side of a connection's non-blocking socket, as Beast's parser reads it: each read
// waits at most until the deadline, then fails with timed_out, or with shut_down once `stop`
// is set. With an idle allowance the deadline moves with every read, so it bounds the wait
// for the next byte instead.
class TimedReader {
public:
    TimedReader(boost::asio::ip::tcp::socket& sock, std::chrono::steady_clock::time_point deadline,
                const std::atomic<bool>& stop)
        : sock_(sock), deadline_(deadline), stop_(stop) {}
    void idle(std::chrono::milliseconds allowance) { idle_ = allowance; }
    // The first read waits for data before it tries: right after an answer the client has
    // rarely sent its next request yet, and a try would only find nothing.
    void wait_first() { wait_first_ = true; }

    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        if (idle_) deadline_ = std::chrono::steady_clock::now() + *idle_;
        if (wait_first_) {
            wait_first_ = false;
            if (!wait_until(sock_, false, deadline_, &stop_)) {
                ec = stop_ ? boost::asio::error::shut_down : boost::asio::error::timed_out;
                return 0;
            }
        }
        for (;;) {
            size_t n = sock_.read_some(buffers, ec);
            if (!would_block(ec)) return n;
            if (!wait_until(sock_, false, deadline_, &stop_)) {
                ec = stop_ ? boost::asio::error::shut_down : boost::asio::error::timed_out;
                return 0;
            }
        }
    }
    template <class MutableBufferSequence>
    size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    boost::asio::ip::tcp::socket& sock_;
    std::chrono::steady_clock::time_point deadline_;
    const std::atomic<bool>& stop_;
    std::optional<std::chrono::milliseconds> idle_;
    bool wait_first_ = false;
};

// Writes all of `buffers` in as few calls as the socket allows (one, as a rule). Waits for
// room at most `wait` past the last progress; throws boost::system::system_error, with
// timed_out when the client accepted nothing for that long.
template <class ConstBufferSequence>
void write_timed(boost::asio::ip::tcp::socket& sock, const ConstBufferSequence& buffers,
                 std::chrono::milliseconds wait) {
    boost::beast::buffers_suffix<ConstBufferSequence> rest(buffers);
    while (boost::beast::buffer_bytes(rest) != 0) {
        boost::system::error_code ec;
        size_t n = sock.write_some(rest, ec);
        if (!ec) {
            rest.consume(n);
            continue;
        }
        if (!would_block(ec)) throw boost::system::system_error(ec);
        if (!wait_until(sock, true, std::chrono::steady_clock::now() + wait))
            throw boost::system::system_error(boost::asio::error::timed_out);
    }
}

}  // namespace qvx
