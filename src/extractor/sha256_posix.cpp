#include "extractor/sha256.h"

#include <openssl/evp.h>

#include "core/handle.h"

namespace qvx {

std::optional<std::string> sha256_digest_hex(std::string_view data) {
    CPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return std::nullopt;
    return hex_of(md, len);
}

}  // namespace qvx
