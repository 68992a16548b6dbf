// What HTTPS transfers share (a CA store on POSIX; the session cache and resolved names on
// both systems) is kept while the CA file in force stays the same, and made anew when that
// file changes or another one is named, so no session verified against an older file is
// resumed. No transfer is made here: the rules alone, on each system's own implementation.
#include "net/tls_share.h"

#include <gtest/gtest.h>

#include <string>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "extractor/fs.h"

namespace qvx {
namespace {

TEST(TlsShare, KeptForTheSameCaFileAndRenewedWhenItChangesOrAnotherIsNamed) {
    test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string a = dir.file("a.pem");
    const std::string b = dir.file("b.pem");
    ASSERT_FALSE(fs::write_file(a, "not a certificate\n").has_value());
    ASSERT_FALSE(fs::write_file(b, "another file\n").has_value());

    std::shared_ptr<TlsShare> first, same, changed, other, back;
    {
        test::ScopedEnv ca("SSL_CERT_FILE", a);
        first = current_tls_share();
        ASSERT_TRUE(first);
        const int loaded = tls_stores_loaded();
        same = current_tls_share();
        EXPECT_EQ(same, first);
        EXPECT_EQ(tls_stores_loaded(), loaded);

        ASSERT_FALSE(fs::write_file(a, "not a certificate, and longer now\n").has_value());
        changed = current_tls_share();
        EXPECT_NE(changed, first);
        EXPECT_EQ(tls_stores_loaded(), loaded + 1);

        test::ScopedEnv ca_b("SSL_CERT_FILE", b);
        other = current_tls_share();
        EXPECT_NE(other, changed);
        EXPECT_EQ(tls_stores_loaded(), loaded + 2);
    }
    {
        // Back to the first file: what was kept for the other one does not serve it.
        test::ScopedEnv ca("SSL_CERT_FILE", a);
        back = current_tls_share();
        EXPECT_NE(back, other);
        EXPECT_NE(back, changed);
    }
}

}  // namespace
}  // namespace qvx
