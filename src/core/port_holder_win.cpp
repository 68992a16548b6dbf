// The listener on a port from the system's TCP tables, which name each entry's owning
// process, and that process's user from its token.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/port_holder.h"
#include "core/win_text.h"

namespace qvx {

namespace {

// The system's table of listening TCP sockets of `family` with their owning processes, or
// empty when it cannot be had. The table can grow between the size query and the read, so
// the read is tried a few times.
std::vector<unsigned char> listener_table(ULONG family) {
    std::vector<unsigned char> buffer;
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD rc = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE,
                                             family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        buffer.assign(size + 4096, 0);
        size = static_cast<DWORD>(buffer.size());
    }
    return {};
}

// The owning process of the listener that holds 127.0.0.1:`port`: one bound to that address
// or to the wildcard address of either family (or its IPv4-mapped forms).
std::optional<DWORD> listener_pid(int port) {
    const u_short wanted = htons(static_cast<u_short>(port));
    std::vector<unsigned char> v4 = listener_table(AF_INET);
    if (!v4.empty()) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
            if (row.dwLocalAddr == htonl(INADDR_LOOPBACK) || row.dwLocalAddr == htonl(INADDR_ANY))
                return row.dwOwningPid;
        }
    }
    std::vector<unsigned char> v6 = listener_table(AF_INET6);
    if (!v6.empty()) {
        static const unsigned char any6[16] = {};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        static const unsigned char loopback4[4] = {127, 0, 0, 1};
        static const unsigned char any4[4] = {0, 0, 0, 0};
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
            if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
            const UCHAR* a = row.ucLocalAddr;
            if (std::memcmp(a, any6, 16) == 0 ||
                (std::memcmp(a, mapped, 12) == 0 &&
                 (std::memcmp(a + 12, loopback4, 4) == 0 || std::memcmp(a + 12, any4, 4) == 0)))
                return row.dwOwningPid;
        }
    }
    return std::nullopt;
}

// The user SID of a process's token (TOKEN_USER with the SID inside it); empty on failure,
// with `denied` set when the failure was a refused access.
std::vector<unsigned char> token_user(HANDLE process, bool* denied = nullptr) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) {
        if (denied) *denied = GetLastError() == ERROR_ACCESS_DENIED;
        return {};
    }
    win::Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> user(size);
    if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) return {};
    return user;
}

PSID sid_of(std::vector<unsigned char>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// "DOMAIN\name" of a SID, else its string form.
std::string account_name(PSID sid) {
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        std::wstring w = domain_size ? std::wstring(domain) + L"\\" + name : std::wstring(name);
        return win::narrow(w);
    }
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "unknown";
    std::string out = win::narrow(text);
    LocalFree(text);
    return out;
}

}  // namespace

PortHolder port_holder(int port) {
    PortHolder holder;
    const std::optional<DWORD> pid = listener_pid(port);
    if (!pid) return holder;
    std::vector<unsigned char> self = token_user(GetCurrentProcess());
    if (self.empty()) return holder;
    holder.who = "pid " + std::to_string(*pid) + ", user ";
    bool denied = false;
    std::vector<unsigned char> owner;
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (process.valid())
        owner = token_user(process.get(), &denied);
    else
        denied = GetLastError() == ERROR_ACCESS_DENIED;
    if (owner.empty()) {
        // A process of this user lets this user query it and its token (the default
        // security of the user's processes grants the user that): one that refuses belongs
        // to another account, or to the system. Any other failure (the process has just
        // ended) tells nothing.
        if (!denied) return holder;
        holder.found = true;
        holder.other_user = true;
        holder.who += "not readable by this user";
        return holder;
    }
    holder.found = true;
    holder.who += account_name(sid_of(owner));
    holder.other_user = !EqualSid(sid_of(self), sid_of(owner));
    return holder;
}

}  // namespace qvx
