/*
 * Tests the URL helpers in isolation: split_url and join_url, url_host and host_allowed,
 * plain_host_name, check_upstream, curl_resolve, percent_encode_all and local_url,
 * resolve_reference and route_path. The expectations are tables of inputs and results, plus loops
 * that cut one sample at every length from empty to whole. Those loops require that any prefix
 * either gives a result or throws a ValueError. Wherever they check when, that happens exactly
 * when the prefix holds an opening bracket and no closing one. check_upstream joins the host
 * checks to libcurl's parse, and the later transfer uses that parse.
 */
#include "net/curl_url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "net/query.h"
#include "net/upstream_check.h"
#include "net/uri.h"

namespace qvx {
namespace {

// The allowed suffixes most tests share. Each begins with a dot, so a host must have a label
// before the suffix: "media.localhost" itself and "xmedia.localhost" both fail.
const std::vector<std::string> SUFFIXES = {".media.localhost", ".web.localhost"};

// Runs `f` and gives the kind and message of the qvx::Error it throws ("" when none).
template <class F>
std::pair<std::string, std::string> error_of(F&& f) {
    // Only qvx::Error is caught. Any other exception leaves error_of and fails the test on its
    // own.
    try {
        f();
    } catch (const Error& e) {
        // kind_name gives the names the tests compare against, such as "ValueError".
        return {std::string(kind_name(e.kind())), e.what()};
    }
    // An empty pair means f returned, so tests compare .first with "" to say that nothing was
    // thrown.
    return {};
}

// ---- splitting ------------------------------------------------------------------------

TEST(SplitUrl, FindsTheFiveComponents) {
    struct Case {
        std::string url;
        std::string scheme;
        bool has_authority;
        std::string authority;
        std::string path;
        bool has_query;
        std::string query;
        bool has_fragment;
        std::string fragment;
    };
    const Case cases[] = {
        {"https://u@h:1/p/q?a=1&b#f?g", "https", true, "u@h:1", "/p/q", true, "a=1&b", true, "f?g"},
        {"HTTP://H", "HTTP", true, "H", "", false, "", false, ""},
        {"http://h?x", "http", true, "h", "", true, "x", false, ""},
        {"http://h#x", "http", true, "h", "", false, "", true, "x"},
        {"http://h/?#", "http", true, "h", "/", true, "", true, ""},
        {"//h/p", "", true, "h", "/p", false, "", false, ""},
        {"//", "", true, "", "", false, "", false, ""},
        {"/p;x?q", "", false, "", "/p;x", true, "q", false, ""},
        {"", "", false, "", "", false, "", false, ""},
        {"?", "", false, "", "", true, "", false, ""},
        {"#", "", false, "", "", false, "", true, ""},
        {"http:g", "http", false, "", "g", false, "", false, ""},
        {"http:/h/x", "http", false, "", "/h/x", false, "", false, ""},
        {"mailto:a@b", "mailto", false, "", "a@b", false, "", false, ""},
        {"a+b-c.d:x", "a+b-c.d", false, "", "x", false, "", false, ""},
        {"a:", "a", false, "", "", false, "", false, ""},
        {":x", "", false, "", ":x", false, "", false, ""},
        {"1a:b", "", false, "", "1a:b", false, "", false, ""},
        {"a b:c", "", false, "", "a b:c", false, "", false, ""},
        {"./a:b", "", false, "", "./a:b", false, "", false, ""},
        {"seg 1 \xC3\xA9.ts?q=\xC3\xBC x", "", false, "", "seg 1 \xC3\xA9.ts", true, "q=\xC3\xBC x",
         false, ""},
        {"http://[::1]:80/a[b]", "http", true, "[::1]:80", "/a[b]", false, "", false, ""},
        {"http://[::1/x", "http", true, "[::1", "/x", false, "", false, ""},
    };
    for (const Case& c : cases) {
        const UrlParts p = split_url(c.url);
        SCOPED_TRACE(c.url);
        EXPECT_EQ(p.scheme, c.scheme);
        EXPECT_EQ(p.has_authority, c.has_authority);
        EXPECT_EQ(p.authority, c.authority);
        EXPECT_EQ(p.path, c.path);
        EXPECT_EQ(p.has_query, c.has_query);
        EXPECT_EQ(p.query, c.query);
        EXPECT_EQ(p.has_fragment, c.has_fragment);
        EXPECT_EQ(p.fragment, c.fragment);
        // Joining the parts rebuilds the input byte for byte, including present but empty query
        // and fragment markers.
        EXPECT_EQ(join_url(p), c.url);  // splitting loses nothing
    }
}

TEST(SplitUrl, EveryTruncationSplitsAndJoinsBack) {
    // The sample holds user information, a bracketed literal with an escaped zone, a space,
    // non-ASCII bytes, a segment parameter, a query and a fragment. Every cut must split without
    // throwing and join back unchanged, even one that ends inside the open bracket.
    const std::string url = "https://user:pw@[fe80::1%25eth0]:8080/a b/\xC3\xA9;p?q=1&r#frag";
    for (std::size_t n = 0; n <= url.size(); ++n) {
        const std::string prefix = url.substr(0, n);
        EXPECT_EQ(join_url(split_url(prefix)), prefix);
    }
}

// ---- authority check and host ---------------------------------------------------------

TEST(UrlHost, TakesTheLowerCasedHostOfTheAuthority) {
    struct Case {
        std::string url;
        std::string host;
    };
    // Rules the cases trace: the host is lower-cased, and the port and user information are
    // dropped. The last '@' of the authority ends the user information, so "a@b@c" gives "c". An
    // '@' after the first '/', '?' or '#' is not in the authority. Brackets are stripped from
    // literals. Without "//" there is no authority, and the host is "". An empty host before a
    // port also gives "".
    const Case cases[] = {
        {"https://R1.Media.LocalHost:443/x", "r1.media.localhost"},
        {"https://h", "h"},
        {"https://h:", "h"},
        {"https://user:pw@h.test:8/p", "h.test"},
        {"https://a@b@c/p", "c"},  // the last "@" ends the user information
        {"https://a.test/p@b.test", "a.test"},
        {"http://[::1]:8080/", "::1"},
        {"http://[FE80::1%25ETH0]/", "fe80::1%25eth0"},
        {"http://[v1.x]/", "v1.x"},
        {"http://u[::1]v@h/", "h"},  // the bracket test looks at the whole authority
        {"//h.test/x", "h.test"},
        {"https:h.test/x", ""},
        {"https:/h.test/x", ""},
        {"h.test/x", ""},
        {"", ""},
        {"https://", ""},
        {"https://:80/", ""},
        {"https://h?x=@evil", "h"},
        {"https://h#@evil", "h"},
    };
    for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(UrlHost, UnreadableBracketedAuthorityThrows) {
    struct Case {
        std::string url;
        std::string message;  // "" when only the kind is checked
    };
    // Unbalanced brackets throw with the fixed message "Invalid IPv6 URL". Balanced brackets whose
    // content is no address also throw a ValueError, with a message that is only checked to be
    // non-empty. That covers a name, an IPv4 form, an empty zone, empty or reversed brackets, "v1"
    // without its dot, "vz.x" and "::g".
    const Case cases[] = {
        {"https://[r1.media.localhost/x", "Invalid IPv6 URL"},
        {"https://r1.media.localhost]/x", "Invalid IPv6 URL"},
        {"//[::1", "Invalid IPv6 URL"},
        {"https://u@[::1/x", "Invalid IPv6 URL"},
        {"https://[r1.media.localhost]/x", ""},
        {"https://[1.2.3.4]/x", ""},
        {"https://[::1%]/x", ""},
        {"https://[]/x", ""},
        {"https://][/x", ""},
        {"https://[v1]/x", ""},
        {"https://[vz.x]/x", ""},
        {"https://[::g]/x", ""},
    };
    for (const Case& c : cases) {
        const auto [kind, message] = error_of([&] { url_host(c.url); });
        EXPECT_EQ(kind, "ValueError") << c.url;
        EXPECT_FALSE(message.empty()) << c.url;
        // The exact message is compared only where the table gives one.
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message) << c.url;
        }
    }
    // Brackets outside the authority are ordinary characters.
    for (const char* ok : {"https://h/[x", "https://h?a=]", "https://h#[", "[::1/x", "a:[b"})
        EXPECT_EQ(error_of([&] { url_host(ok); }).first, "") << ok;
}

TEST(HostAllowed, OnlyNamesBelowASuffixPass) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // A host passes when it ends with a suffix, compared without regard to case, and has a label
    // before it. The port and scheme are not looked at. A trailing dot fails. Any user information
    // fails, even when the host after it is allowed. With no "//" the host is empty, which fails.
    const Case cases[] = {
        {"https://r1.media.localhost/videoplayback?id=1", true},
        {"https://a.b.web.localhost/x", true},
        {"https://media.localhost/x", false},  // the bare domain
        {"https://web.localhost/x", false},
        {"https://xmedia.localhost/x", false},  // not a label boundary
        {"https://R1.MEDIA.LOCALHOST/x", true},
        {"https://r1.media.localhost:8443/x", true},  // the port does not matter
        {"https://r1.media.localhost./x", false},
        {"https://r1.media.localhost.evil.test/x", false},
        {"https://r1.media.localhost@evil.test/x", false},  // allowed name only as user
        {"https://evil.test@r1.media.localhost/x", false},  // user information: refused
        {"https://evil.test/r1.media.localhost", false},
        {"https://evil.test/?h=r1.media.localhost", false},
        {"https://evil.test/#r1.media.localhost", false},
        {"https:r1.media.localhost/x", false},  // no "//"
        {"r1.media.localhost/x", false},
        {"//r1.media.localhost/x", true},      // no scheme, still a host
        {"ftp://r1.media.localhost/x", true},  // the scheme is not tested
        {"", false},
        {"https://[::1]/x.media.localhost", false},
    };
    for (const Case& c : cases) EXPECT_EQ(host_allowed(c.url, SUFFIXES), c.allowed) << c.url;

    // An empty suffix list lets no host through.
    EXPECT_FALSE(host_allowed("https://r1.media.localhost/x", {}));
    // Case is ignored on the suffix side too.
    EXPECT_TRUE(host_allowed("https://r1.media.localhost/x", {".MEDIA.localhost"}));
    // A bracket error from reading the host is thrown on, not turned into false.
    EXPECT_EQ(error_of([] { host_allowed("https://[r1.media.localhost/x", SUFFIXES); }).first,
              "ValueError");
}

TEST(PlainHostName, OnlyNamesThatAreLookedUpAsTheyStand) {
    struct Case {
        const char* host;
        bool plain;
    };
    // The cases show letters, digits and '-' passing, while '_', '%', '\\', a space, ':', brackets
    // and non-ASCII bytes fail. Empty labels fail, whether leading, trailing or doubled. A name
    // also fails when its last label reads as a number: decimal, octal with a leading 0, hex with
    // 0x, or "0x" alone. So "127.1" and "2130706433" fail, while "1.2.3.x" and "0x7f.1.0xg" pass.
    const Case cases[] = {
        {"r1.media.localhost", true},
        {"rr4---sn-ab5l6nrz.googlevideo.com", true},
        {"R1.MEDIA.LOCALHOST", true},
        {"1.2.3.x", true},     // a last label that is no number
        {"0x7f.1.0xg", true},  // "0xg" is no hex number
        {"", false},
        {"r1.media.localhost.", false},  // trailing dot
        {".r1.media.localhost", false},
        {"r1..media.localhost", false},
        {"127.0.0.1", false},
        {"127.1", false},
        {"0x7f.1", false},
        {"0177.0.0.1", false},
        {"2130706433", false},
        {"0x7F000001", false},
        {"x.0x", false},  // "0x" alone reads as zero
        {"::1", false},
        {"[::1]", false},
        {"::ffff:127.0.0.1%25x.media.localhost", false},
        {"r1%2emedia.localhost", false},
        {"r\xc3\xa9.media.localhost", false},
        {"r1\\.media.localhost", false},
        {"r1_x.media.localhost", false},
        {"r1 .media.localhost", false},
        {"r1.media.localhost:80", false},
    };
    for (const Case& c : cases) EXPECT_EQ(plain_host_name(c.host), c.plain) << c.host;
}

// The addresses of tests/fixtures/hostile_upstream_urls.txt, which the black-box tests send
// to the built binary too; "{port}" is left out.
std::vector<std::string> hostile_upstream_urls() {
    // Binary mode keeps each line's bytes as the file holds them. A missing file gives an empty
    // list, which the caller's ASSERT_FALSE on emptiness stops.
    std::ifstream in(std::string(QVX_FIXTURES_DIR) + "/hostile_upstream_urls.txt",
                     std::ios::binary);
    std::vector<std::string> urls;
    for (std::string line; std::getline(in, line);) {
        // Blank lines and lines starting with '#' are not addresses.
        if (line.empty() || line[0] == '#') continue;
        if (const std::size_t at = line.find("{port}"); at != std::string::npos) line.erase(at, 6);
        urls.push_back(line);
    }
    return urls;
}

// Hosts that an attacker dresses up to pass a suffix test while libcurl connects elsewhere.
TEST(CheckUpstream, RefusesEveryHostThatIsNotAPlainNameBelowASuffix) {
    // ".1" admits IP literals by their text, so that the literal test itself is what refuses.
    const std::vector<std::string> suffixes = {".media.localhost", ".1"};
    // Two suffixes apply here; with ".1", refusing a numeric address depends on the literal check
    // and not on the suffix.
    const std::vector<std::string> refused = hostile_upstream_urls();
    ASSERT_FALSE(refused.empty());
    for (const std::string& url : refused) {
        const UpstreamCheck c = check_upstream(url, suffixes);
        EXPECT_FALSE(c.allowed) << url;
        // A refused address also carries no libcurl handle, so nothing could be fetched from it.
        EXPECT_FALSE(c.parse.handle) << url;
    }
    // The explicit length keeps the embedded NUL and the bytes after it in the string. A plain C
    // string would end at the NUL and leave an allowed host.
    EXPECT_FALSE(
        check_upstream(std::string("http://r1.media.localhost\0.x/", 30), suffixes).allowed);
}

TEST(CheckUpstream, AllowedUrlsCarryTheParseThatTheTransferUses) {
    struct Case {
        const char* url;
        const char* host;  // as libcurl's parse holds it; "" for no handle
        bool no_scheme;
    };
    // The suffix check and libcurl's parse are separate. An address can be allowed while libcurl
    // fails to read it, as with port 99999 or a space in the path. Then the handle is empty and
    // the message set. libcurl keeps the host's original case.
    const Case cases[] = {
        {"https://r1.media.localhost/videoplayback?id=1&sig=a%2Fb", "r1.media.localhost", false},
        {"HTTP://R1.Media.LocalHost:8443/x", "R1.Media.LocalHost", false},
        {"http://r1.media.localhost?x", "r1.media.localhost", false},
        {"ftp://r1.media.localhost/x", "r1.media.localhost", false},  // the client refuses ftp
        {"//r1.media.localhost/x", "", true},             // nothing can be fetched without a scheme
        {"http://r1.media.localhost:99999/", "", false},  // libcurl cannot read the port
        {"http://r1.media.localhost/a b", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const UpstreamCheck check = check_upstream(c.url, SUFFIXES);
        ASSERT_TRUE(check.allowed);
        EXPECT_EQ(check.parse.no_scheme, c.no_scheme);
        // A non-empty host in the table means a handle is expected.
        if (*c.host) {
            ASSERT_TRUE(check.parse.handle);
            EXPECT_EQ(curl_part(check.parse.handle.get(), UrlPart::host), c.host);
        } else {
            EXPECT_FALSE(check.parse.handle);
            EXPECT_FALSE(check.parse.message.empty());
        }
    }
}

TEST(CheckUpstream, EveryTruncationIsRefusedOrAllowedWithAPlainHostBelowASuffix) {
    // An IPv4-mapped literal whose zone ends with an allowed suffix. No prefix of it may be
    // allowed. error_of lets the loop go on whether a prefix throws or returns.
    const std::string hostile = "http://[::ffff:127.0.0.1%25.media.localhost]:8080/x";
    for (std::size_t n = 0; n <= hostile.size(); ++n) {
        const std::string prefix = hostile.substr(0, n);
        UpstreamCheck c;
        error_of([&] { c = check_upstream(prefix, SUFFIXES); });
        EXPECT_FALSE(c.allowed) << prefix;
    }
    const std::string plain = "https://r1.media.localhost:8443/p?q#f";
    const std::size_t host_end = std::string("https://r1.media.localhost").size();
    for (std::size_t n = 0; n <= plain.size(); ++n) {
        const std::string prefix = plain.substr(0, n);
        const UpstreamCheck c = check_upstream(prefix, SUFFIXES);
        EXPECT_EQ(c.allowed, n >= host_end) << prefix;
        if (c.allowed) {
            ASSERT_TRUE(c.parse.handle) << prefix;
            EXPECT_EQ(curl_part(c.parse.handle.get(), UrlPart::host), "r1.media.localhost")
                << prefix;
        }
    }
}

// check_upstream does not throw on a bracket error. It returns the ValueError in failure, refuses
// the address and keeps no handle.
TEST(CheckUpstream, AnUnreadableAuthorityIsAFailureValue) {
    for (const char* url :
         {"https://[r1.media.localhost/x", "https://r1.media.localhost]/x", "https://[::g]/x"}) {
        UpstreamCheck c;
        EXPECT_EQ(error_of([&] { c = check_upstream(url, SUFFIXES); }).first, "") << url;
        ASSERT_TRUE(c.failure) << url;
        EXPECT_EQ(c.failure->kind, ErrorKind::ValueError) << url;
        EXPECT_FALSE(c.allowed) << url;
        EXPECT_FALSE(c.parse.handle) << url;
    }
    EXPECT_FALSE(check_upstream("https://r1.media.localhost/x", SUFFIXES).failure);
    // A readable literal sets no failure but is still refused, as it is no plain name.
    EXPECT_FALSE(check_upstream("https://[::1]/x", SUFFIXES).failure);  // readable, refused
    EXPECT_FALSE(check_authority("[::1]:8"));
    // check_authority gives an empty optional for a readable authority. value_or keeps the read
    // defined if the optional were empty.
    EXPECT_EQ(check_authority("[::1").value_or(Failure{}).message, "Invalid IPv6 URL");
}

// curl_resolve works on libcurl's parsed base and gives an empty optional when the result can't be
// read. A scheme-relative reference keeps "https". An absolute one passes through with its user
// information, because resolving applies no host check.
TEST(CurlResolve, ResolvesRedirectTargetsAgainstTheParsedUrl) {
    const UrlParse base = curl_parse("https://r1.media.localhost/a/b.m3u8?x=1");
    ASSERT_TRUE(base.handle);
    struct Case {
        const char* ref;
        const char* want;  // "" when libcurl cannot read it
    };
    const Case cases[] = {
        {"c.ts", "https://r1.media.localhost/a/c.ts"},
        {"/d", "https://r1.media.localhost/d"},
        {"//r2.media.localhost/e", "https://r2.media.localhost/e"},
        {"http://x@r3.media.localhost/", "http://x@r3.media.localhost/"},
        {"http://[r1.media.localhost/", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(curl_resolve(base.handle.get(), c.ref).value_or(""), c.want) << c.ref;
    // The base itself stays as it was.
    EXPECT_EQ(curl_part(base.handle.get(), UrlPart::url),
              "https://r1.media.localhost/a/b.m3u8?x=1");
}

TEST(HostAllowed, UsesTheSuffixesOfTheSettingsGiven) {
    // The suffix list is overwritten, so what settings_from_environment returned has no bearing on
    // these results.
    Settings s = settings_from_environment();
    s.proxy_suffixes = SUFFIXES;
    EXPECT_TRUE(host_allowed("https://r1.media.localhost/x", s.proxy_suffixes));
    EXPECT_FALSE(host_allowed("https://r1.other.localhost/x", s.proxy_suffixes));
    s.proxy_suffixes = {".other.localhost"};
    EXPECT_TRUE(host_allowed("https://r1.other.localhost/x", s.proxy_suffixes));
    EXPECT_FALSE(host_allowed("https://r1.media.localhost/x", s.proxy_suffixes));
}

TEST(UrlHost, EveryTruncationGivesAHostOrAParseError) {
    const std::string url = "https://us@er:pw@[::1]:8/p?q#f";
    for (std::size_t n = 0; n <= url.size(); ++n) {
        const std::string prefix = url.substr(0, n);
        const bool open_only =
            prefix.find('[') != std::string::npos && prefix.find(']') == std::string::npos;
        std::string host;
        const auto [kind, message] = error_of([&] { host = url_host(prefix); });
        EXPECT_EQ(kind, open_only ? "ValueError" : "") << prefix;
        if (prefix.find(']') != std::string::npos) {
            EXPECT_EQ(host, "::1") << prefix;
        }
        // Every host that any prefix of the sample can produce.
        const std::set<std::string> possible = {"", "u", "us", "e", "er", "::1"};
        EXPECT_TRUE(possible.count(host)) << prefix << " -> " << host;
    }
}

// ---- local URL ------------------------------------------------------------------------

TEST(PercentEncodeAll, KeepsOnlyUnreservedCharacters) {
    std::string all;
    // Every byte value from 0 to 255, in order.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string encoded = percent_encode_all(all);
    std::size_t i = 0;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // The unreserved set is ASCII letters, digits, '_', '.', '-' and '~'. Every other byte
        // becomes three characters.
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~';
        if (keep) {
            ASSERT_EQ(encoded[i], c) << b;
            i += 1;
        } else {
            char want[4];
            // Upper-case hex with two digits, so byte 47 must appear as "%2F".
            std::snprintf(want, sizeof want, "%%%02X", b);
            ASSERT_EQ(encoded.substr(i, 3), want) << b;
            i += 3;
        }
    }
    // The output holds nothing beyond the expected characters.
    EXPECT_EQ(i, encoded.size());
}

TEST(LocalUrl, EncodesTheWholeUpstreamUrl) {
    // The route and port frame the address, and the whole upstream address is escaped into u. '%'
    // becomes "%25", so "%2F" arrives as "%252F". '#' becomes "%23", so the fragment travels
    // inside u. '+' becomes "%2B", so it is not read as a space.
    EXPECT_EQ(local_url("proxy", "https://h/p?a=1&b=2", 47823),
              "http://127.0.0.1:47823/proxy?u=https%3A%2F%2Fh%2Fp%3Fa%3D1%26b%3D2");
    EXPECT_EQ(local_url("hls", "https://h/a b+c%2F\xC3\xA9#f", 47823),
              "http://127.0.0.1:47823/hls?u=https%3A%2F%2Fh%2Fa%20b%2Bc%252F%C3%A9%23f");
    EXPECT_EQ(local_url("hls", "x", 5001), "http://127.0.0.1:5001/hls?u=x");
}

TEST(LocalUrl, ReadingUBackGivesTheUrlExactly) {
    // Inputs made to upset query reading: blanks, a lone '+', "&u=evil", '#', malformed escapes
    // and non-ASCII bytes. Each must decode back exactly.
    const std::string urls[] = {
        "https://r1.media.localhost/videoplayback?id=1&itag=22&range=0-100",
        "https://h/a b+c/%2F%zz%/x;y?q=a=b&c#frag",
        "https://h/\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80?\xE2\x80\xA8",
        "  leading and trailing blanks  ",
        "+",
        "&u=evil",
        "#",
    };
    for (const std::string& url : urls) {
        const std::string local = local_url("proxy", url, 47823);
        // route_path drops the query, so the local address reaches "/proxy".
        EXPECT_EQ(route_path(local), "/proxy") << url;
        EXPECT_EQ(first_value(parse_query(local), "u"), url);
        const QueryParams params = parse_query(local);
        // Since every '&', '=' and '#' is escaped, the query holds one name with one value.
        ASSERT_EQ(params.size(), 1u) << url;
        EXPECT_EQ(params[0].second.size(), 1u) << url;
    }
}

// ---- reference resolution -------------------------------------------------------------

TEST(ResolveReference, FollowsTheExamplesOfRfc3986) {
    const std::string base = "http://a/b/c/d;p?q";
    struct Case {
        const char* ref;
        const char* want;
    };
    // Traced rules: "http:g" has the base's scheme, so it is read as relative. Dot segments in a
    // query or fragment stay. No number of ".." climbs above the root.
    const Case cases[] = {
        // normal examples
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal examples
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http://a/b/c/g"},  // the non-strict reading
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_reference(base, c.ref), c.want) << c.ref;
}

TEST(ResolveReference, PlaylistReferences) {
    struct Case {
        const char* base;
        const char* ref;
        const char* want;
    };
    // A base fragment is dropped. A query-only reference keeps the base path. A base with no path
    // gains "/". Scheme case is ignored ("HTTPS:"), while another scheme stays absolute. Escaped
    // dots are no dot segments, and empty segments stay. In the last case, a "/." is put before a
    // path that would start with "//", so it can't be read as an authority.
    const Case cases[] = {
        {"https://h/a/m.m3u8", "../../x", "https://h/x"},
        {"https://h/a/m.m3u8?sig=1#f", "seg.ts", "https://h/a/seg.ts"},
        {"https://h/a/m.m3u8?sig=1", "?sig=2", "https://h/a/m.m3u8?sig=2"},
        {"https://h", "seg.ts", "https://h/seg.ts"},
        {"https://h?x", "seg.ts", "https://h/seg.ts"},
        {"https://h/a/m.m3u8", "https://o.test/x/../y.ts", "https://o.test/y.ts"},
        {"https://h/a/m.m3u8", "HTTPS:seg.ts", "https://h/a/seg.ts"},
        {"https://h/a/m.m3u8", "http:seg.ts", "http:seg.ts"},  // another scheme: absolute
        {"https://h/a/m.m3u8", "//cdn.test/s.ts", "https://cdn.test/s.ts"},
        {"https://h/a/m.m3u8", "seg 1 \xC3\xA9.ts", "https://h/a/seg 1 \xC3\xA9.ts"},
        {"https://h/a/m.m3u8", "%2e%2e/x", "https://h/a/%2e%2e/x"},  // escapes stay
        {"https://h/a//b/m.m3u8", "c.ts", "https://h/a//b/c.ts"},
        {"https://[::1]:8/a/m.m3u8", "../k.bin", "https://[::1]:8/k.bin"},
        {"https://h/a/m.m3u8", "skd://key-id-1", "skd://key-id-1"},
        {"https://h/a/m.m3u8", "data:text/plain,hi", "data:text/plain,hi"},
        {"http:/a/b", "..//x", "http:/.//x"},  // kept apart from an authority
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_reference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

// An unbalanced bracket in the base's or the reference's authority throws. Brackets in a path do
// not.
TEST(ResolveReference, UnreadableAuthorityOnEitherSideThrows) {
    EXPECT_EQ(error_of([] { resolve_reference("https://h/a", "https://[x/y"); }).first,
              "ValueError");
    EXPECT_EQ(error_of([] { resolve_reference("https://h/a", "//h]/y"); }).first, "ValueError");
    EXPECT_EQ(error_of([] { resolve_reference("https://[h/a", "y"); }).first, "ValueError");
    EXPECT_EQ(error_of([] { resolve_reference("https://h/a", "y[z]"); }).first, "");
}

TEST(ResolveReference, EveryTruncationResolvesOrGivesAParseError) {
    const std::string base = "https://u@[::1]:8/a/b/m.m3u8?q#f";
    const std::string ref = "../../..//c/./d;p/../e?x=/../#y";
    for (std::size_t n = 0; n <= base.size(); ++n) {
        const std::string prefix = base.substr(0, n);
        const bool open_only =
            prefix.find('[') != std::string::npos && prefix.find(']') == std::string::npos;
        std::string out;
        const auto kind = error_of([&] { out = resolve_reference(prefix, ref); }).first;
        EXPECT_EQ(kind, open_only ? "ValueError" : "") << prefix;
        // The result is already resolved: resolving it again changes nothing.
        if (!open_only) {
            // Resolving against an empty reference gives the base less its fragment. Equality
            // shows the output already has its dot segments removed.
            EXPECT_EQ(resolve_reference(out, ""), out.substr(0, out.find('#'))) << prefix;
        }
    }
    // Each cut of the reference keeps the base's authority and leaves no "/./" or "/../" in the
    // path. Extra ".." stop at the root.
    for (std::size_t n = 0; n <= ref.size(); ++n) {
        const std::string prefix = ref.substr(0, n);
        const std::string out = resolve_reference(base, prefix);
        EXPECT_TRUE(out.starts_with("https://u@[::1]:8/")) << prefix << " -> " << out;
        const std::string path(split_url(out).path);
        EXPECT_EQ(path.find("/../"), std::string::npos) << prefix << " -> " << out;
        EXPECT_EQ(path.find("/./"), std::string::npos) << prefix << " -> " << out;
    }
}

// ---- routing path ---------------------------------------------------------------------

TEST(RoutePath, IsThePathWithoutQueryFragmentOrLastSegmentParameters) {
    struct Case {
        const char* target;
        const char* path;
    };
    // The query, the fragment and the ';' parameters of the last segment only are dropped, and an
    // escaped "%3B" is no separator. With an authority, only its path remains, so "//health" gives
    // "", because "health" is the host. A bracket inside the query does not throw.
    const Case cases[] = {
        {"/health", "/health"},
        {"/health;x", "/health"},
        {"/health;x=1;y?a=b", "/health"},
        {"/health/", "/health/"},
        {"/Health", "/Health"},
        {"/health?x=1#y", "/health"},
        {"/health#y?x", "/health"},
        {"/health?a;b", "/health"},
        {"/health%3Bx", "/health%3Bx"},
        {"/a;b/health", "/a;b/health"},  // only the last segment loses parameters
        {"/a;b/c;d", "/a;b/c"},
        {"/a;b/", "/a;b/"},
        {"health;x", "health"},
        {"http://127.0.0.1:47823/health?x=1", "/health"},
        {"http://127.0.0.1:47823/health;v", "/health"},
        {"HTTP://h", ""},
        {"//host/health", "/health"},
        {"//health", ""},
        {"//[::1]:80/proxy?u=x", "/proxy"},
        {"/hls?u=http://[x", "/hls"},
        {"/a b/\xC3\xA9", "/a b/\xC3\xA9"},
        {"*", "*"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(route_path(c.target), c.path) << c.target;
}

TEST(RoutePath, UnreadableAuthorityThrows) {
    // Unbalanced brackets throw, and so do balanced ones holding no address.
    for (const char* target : {"//[::1/health", "http://h]/health", "//[nohost]/health"})
        EXPECT_EQ(error_of([&] { route_path(target); }).first, "ValueError") << target;
}

TEST(RoutePath, EveryTruncationGivesAPathOrAParseError) {
    // Each cut either throws, exactly while the bracket is open, or gives a path with no '?' or
    // '#'.
    const std::string target = "http://u@[::1]:80/a;b/c;d?q=;#f;";
    for (std::size_t n = 0; n <= target.size(); ++n) {
        const std::string prefix = target.substr(0, n);
        const bool open_only =
            prefix.find('[') != std::string::npos && prefix.find(']') == std::string::npos;
        std::string path;
        const auto kind = error_of([&] { path = route_path(prefix); }).first;
        EXPECT_EQ(kind, open_only ? "ValueError" : "") << prefix;
        EXPECT_EQ(path.find_first_of("?#"), std::string::npos) << prefix;
        // Examples: the whole target gives "/a;b/c". A cut at "…:80/a;" gives "/a", because "a;"
        // is then the last segment. Cuts inside "http" are relative paths, and from "http:" on the
        // path is empty until the authority ends.
        EXPECT_TRUE(std::string("/a;b/c").starts_with(path) ||
                    std::string("http").starts_with(path))
            << prefix << " -> " << path;
    }
}

}  // namespace
}  // namespace qvx
