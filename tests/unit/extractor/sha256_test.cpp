// The digest behind the update's integrity check, on each system's own implementation
// (OpenSSL on POSIX, BCrypt on Windows): the published test vectors, and input sizes around
// the block boundaries where padding goes wrong.
#include "extractor/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace qvx {
namespace {

TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("a\0b", 3),
         "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
    };
    for (const Case& c : cases) {
        auto hex = sha256_digest_hex(c.input);
        ASSERT_TRUE(hex.has_value()) << c.input.size() << " bytes";
        EXPECT_EQ(*hex, c.digest) << c.input.size() << " bytes";
    }
}

TEST(Sha256, EveryLengthAcrossTheBlockBoundariesGivesADistinctWellFormedDigest) {
    std::string seen;
    for (size_t n = 50; n <= 130; ++n) {
        auto hex = sha256_digest_hex(std::string(n, 'x'));
        ASSERT_TRUE(hex.has_value()) << n;
        ASSERT_EQ(hex->size(), 64u) << n;
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
        EXPECT_NE(*hex, seen) << n;
        seen = *hex;
    }
}

}  // namespace
}  // namespace qvx
