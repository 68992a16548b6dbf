#include "core/port_holder.h"

#include <array>
#include <charconv>
#include <cstring>

namespace qvx {

namespace {

// The whitespace-separated fields of one line.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end;
    }
    return out;
}

template <class T>
bool read_number(std::string_view text, int base, T& out) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// The address bytes of a table's address field: the kernel writes each 32-bit word of the
// address in hexadecimal as the machine holds it in memory, so copying the word back into
// memory restores the bytes in network order.
bool address_bytes(std::string_view hex, std::vector<unsigned char>& bytes) {
    if (hex.size() != 8 && hex.size() != 32) return false;
    bytes.clear();
    for (size_t at = 0; at < hex.size(); at += 8) {
        std::uint32_t word = 0;
        if (!read_number(hex.substr(at, 8), 16, word)) return false;
        std::array<unsigned char, 4> b;
        std::memcpy(b.data(), &word, 4);
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    return true;
}

// True for an address whose listener holds 127.0.0.1 on its port: that address, the
// wildcard of either family, and both as IPv4-mapped IPv6 addresses.
bool holds_loopback(const std::vector<unsigned char>& a) {
    auto v4_holds = [](const unsigned char* p) {
        static const unsigned char loopback[4] = {127, 0, 0, 1};
        static const unsigned char any[4] = {0, 0, 0, 0};
        return std::memcmp(p, loopback, 4) == 0 || std::memcmp(p, any, 4) == 0;
    };
    if (a.size() == 4) return v4_holds(a.data());
    static const unsigned char any6[16] = {};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a.data(), any6, 16) == 0 ||
           (std::memcmp(a.data(), mapped, 12) == 0 && v4_holds(a.data() + 12));
}

}  // namespace

std::string foreign_holder_line(int port) {
    const PortHolder holder = port_holder(port);
    if (!holder.found || !holder.other_user) return "";
    return "port " + std::to_string(port) + " is held by another user's process (" + holder.who +
           ") - not a companion of this user. Exiting.";
}

std::vector<ProcListener> proc_listeners(std::string_view table, int port) {
    constexpr std::string_view LISTEN_STATE = "0A";
    std::vector<ProcListener> out;
    std::vector<unsigned char> address;
    size_t at = table.find('\n');  // the header line
    while (at != std::string_view::npos && at < table.size()) {
        size_t end = table.find('\n', at + 1);
        std::string_view line =
            table.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        at = end;
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."
        const std::vector<std::string_view> f = fields_of(line);
        if (f.size() < 8 || f[3] != LISTEN_STATE) continue;
        const size_t colon = f[1].rfind(':');
        if (colon == std::string_view::npos) continue;
        unsigned local_port = 0;
        ProcListener l;
        if (!read_number(f[1].substr(colon + 1), 16, local_port) ||
            local_port != static_cast<unsigned>(port) || !read_number(f[7], 10, l.uid) ||
            !address_bytes(f[1].substr(0, colon), address) || !holds_loopback(address))
            continue;
        out.push_back(l);
    }
    return out;
}

}  // namespace qvx
