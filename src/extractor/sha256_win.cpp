#include "extractor/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace qvx {

namespace {
bool ok(NTSTATUS s) { return s >= 0; }
}  // namespace

std::optional<std::string> sha256_digest_hex(std::string_view data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
        return std::nullopt;
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char md[32];
    bool good = ok(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    // BCryptHashData takes at most ULONG_MAX bytes a call.
    for (std::size_t at = 0; good && at < data.size();) {
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, ULONG_MAX));
        auto* p = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at));
        good = ok(BCryptHashData(hash, p, n, 0));
        at += n;
    }
    good = good && ok(BCryptFinishHash(hash, md, sizeof md, 0));
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (!good) return std::nullopt;
    return hex_of(md, sizeof md);
}

}  // namespace qvx
