#include "app/cli.h"

#include <climits>

namespace qvx {

Mode select_mode(const std::vector<std::string>& args) {
    if (!args.empty() && args[0] == "--register") return Mode::registration;
    if (!args.empty() && args[0] == "--unregister") return Mode::unregistration;
    for (const auto& a : args)
        if (a.rfind("chrome-extension://", 0) == 0) return Mode::native_host;
    return Mode::server;
}

std::optional<long long> port_argument(const std::string& arg) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    size_t b = 0, e = arg.size();
    while (b < e && space(arg[b])) ++b;
    while (e > b && space(arg[e - 1])) --e;
    if (b == e) return std::nullopt;
    bool neg = false;
    if (arg[b] == '+' || arg[b] == '-') {
        neg = arg[b] == '-';
        ++b;
    }
    if (b == e) return std::nullopt;
    long long value = 0;
    for (size_t i = b; i < e; ++i) {
        char c = arg[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (value < LLONG_MAX / 10)
            value = value * 10 + (c - '0');
        else
            value = LLONG_MAX;
    }
    return neg ? -value : value;
}

}  // namespace qvx
