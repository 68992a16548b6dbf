/*
 * Tests rewrite_hls, which rewrites playlist text so each URI line and each quoted URI attribute
 * of a tag line becomes a local URL on the companion's port: the "hls" route for URIs judged to be
 * playlists, the "proxy" route for the rest. Cases compare whole playlists with golden files and
 * pin down the playlist test, line splitting and trimming, attribute matching, relative resolution
 * and errors on unreadable authorities. Further tests feed every prefix of a long text, check
 * agreement with resolve_reference one URI at a time over fixed and generated references, and read
 * the variant streams reported through the overload that fills a vector.
 */
#include "media/hls_rewrite.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "net/query.h"
#include "net/uri.h"

namespace qvx {
namespace {

const std::string BASE = "https://r1.media.localhost/a/b.m3u8";

// The companion's port that local URLs carry in these cases.
constexpr int PORT = 47823;

class HlsRewrite : public testing::Test {
protected:
    // Expected outputs for one resolved URI on each route, built with local_url and the same port
    // that rewrite_hls is given.
    static std::string proxy(const std::string& full) { return local_url("proxy", full, PORT); }
    static std::string hls(const std::string& full) { return local_url("hls", full, PORT); }
};

// Binary mode keeps CR bytes of the golden files; an unopenable file reports a failure and gives
// empty text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot open " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Golden inputs and outputs live in pairs, <name>.in.m3u8 and <name>.out.m3u8, below the source
// tree.
std::string golden(const std::string& name) {
    return read_file(std::string(QVX_SOURCE_DIR) + "/tests/unit/media/golden/" + name);
}

TEST_F(HlsRewrite, GoldenPlaylists) {
    struct Case {
        const char* name;
        const char* base;
    };
    // The webpage case shows the base need not itself be a playlist URL.
    const Case cases[] = {
        {"master", "https://r1.media.localhost/hls/v1/master.m3u8?sig=abc"},
        {"media", "https://r3---sn-abc.media.localhost/videoplayback/id/7/seg/index.m3u8"},
        {"webpage", "https://www.web.localhost/watch?v=abc"},
    };
    for (const Case& c : cases) {
        const std::string in = golden(std::string(c.name) + ".in.m3u8");
        const std::string want = golden(std::string(c.name) + ".out.m3u8");
        ASSERT_FALSE(in.empty()) << c.name;
        EXPECT_EQ(rewrite_hls(in, c.base, PORT), want) << c.name;
    }
}

// The table shows the rule: a path ending in .m3u8 in any case, with or without a query, even an
// empty one, is a playlist, while a fragment or trailing slash after it, or ".m3u8" only in the
// query, is not; hls_playlist or hls_variant in the query or fragment counts only in lower case,
// and upper case in the path does not.
TEST_F(HlsRewrite, PlaylistTestDecidesTheRoute) {
    struct Case {
        const char* uri;
        const char* full;
        bool playlist;
    };
    const Case cases[] = {
        {"x.m3u8", "https://r1.media.localhost/a/x.m3u8", true},
        {"X.M3U8", "https://r1.media.localhost/a/X.M3U8", true},
        {"x.M3u8?t=1", "https://r1.media.localhost/a/x.M3u8?t=1", true},
        {"x.ts?f=.m3u8", "https://r1.media.localhost/a/x.ts?f=.m3u8", false},
        {"x.m3u8#frag", "https://r1.media.localhost/a/x.m3u8#frag", false},
        {"x.m3u8?", "https://r1.media.localhost/a/x.m3u8?", true},
        {"x.m3u8/", "https://r1.media.localhost/a/x.m3u8/", false},
        {"x.m3u", "https://r1.media.localhost/a/x.m3u", false},
        {"x.ts?hls_playlist=1", "https://r1.media.localhost/a/x.ts?hls_playlist=1", true},
        {"x.ts?kind=hls_variant", "https://r1.media.localhost/a/x.ts?kind=hls_variant", true},
        {"x.ts#hls_variant", "https://r1.media.localhost/a/x.ts#hls_variant", true},
        {"x.ts?HLS_PLAYLIST=1", "https://r1.media.localhost/a/x.ts?HLS_PLAYLIST=1", false},
        {"/HLS_VARIANT/x.ts", "https://r1.media.localhost/HLS_VARIANT/x.ts", false},
        {"seg.ts", "https://r1.media.localhost/a/seg.ts", false},
        {"../../../z.m3u8", "https://r1.media.localhost/z.m3u8", true},
        {"https://cdn.example.test/y.m3u8", "https://cdn.example.test/y.m3u8", true},
        {"//cdn.example.test/y.ts", "https://cdn.example.test/y.ts", false},
    };
    // A single URI line is the whole playlist, so the output is that one local URL;
    // "../../../z.m3u8" shows that dot segments cannot climb past the host's root.
    for (const Case& c : cases)
        EXPECT_EQ(rewrite_hls(c.uri, BASE, PORT), c.playlist ? hls(c.full) : proxy(c.full))
            << c.uri;
}

// Boundaries are LF, CR, CR LF taken as one, VT, FF, 0x1C to 0x1E and the three Unicode line
// separators; lines join with LF and the final boundary is dropped, so "\n\n" is two empty lines
// joined as "\n".
TEST_F(HlsRewrite, LinesAreSplitTrimmedAndJoinedWithLf) {
    const std::string seg = proxy("https://r1.media.localhost/a/seg.ts");
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Tag and URI lines lose leading and trailing white space, including U+001F and no-break
    // space, but a line holding only white space is kept as it came; a byte order mark is no white
    // space, so the first line stops being a tag and is proxied as a URI.
    const Case cases[] = {
        {"empty text", "", ""},
        {"one empty line", "\n", ""},
        {"two empty lines come back as one LF", "\n\n", "\n"},
        {"final line end dropped", "#EXTM3U\n", "#EXTM3U"},
        {"CR LF", "#EXTM3U\r\nseg.ts\r\n", "#EXTM3U\n" + seg},
        {"CR CR LF is two boundaries", "#A\r\r\n#B", "#A\n\n#B"},
        {"LF CR is two boundaries", "#A\n\r#B", "#A\n\n#B"},
        {"lone CR", "#A\r#B", "#A\n#B"},
        {"VT", "#A\v#B", "#A\n#B"},
        {"FF", "#A\f#B", "#A\n#B"},
        {"U+001C", "#A\x1c#B", "#A\n#B"},
        {"U+001D", "#A\x1d#B", "#A\n#B"},
        {"U+001E", "#A\x1e#B", "#A\n#B"},
        {"U+0085", "#A\xC2\x85#B", "#A\n#B"},
        {"U+2028", "#A\xE2\x80\xA8#B", "#A\n#B"},
        {"U+2029", "#A\xE2\x80\xA9#B", "#A\n#B"},
        {"U+001F is white space, not a boundary", "\x1f#A\x1f", "#A"},
        {"tag trimmed, otherwise unchanged", " \t#EXT-X-VERSION:3 \xC2\xA0", "#EXT-X-VERSION:3"},
        {"wide white space trimmed",
         "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80seg.ts"
         "\xE3\x80\x80",
         seg},
        {"zero-width space is no white space", "#A\xE2\x80\x8B", "#A\xE2\x80\x8B"},
        {"URI line trimmed before resolution", "   seg.ts\t ", seg},
        {"line of spaces kept as it came", "#A\n   \n#B", "#A\n   \n#B"},
        {"white space of a blank line kept", "\t\xC2\xA0 ", "\t\xC2\xA0 "},
        {"white space inside a URI line kept", "seg 1.ts",
         proxy("https://r1.media.localhost/a/seg 1.ts")},
        {"comment kept", "# just a comment ", "# just a comment"},
        {"BOM belongs to the first line", "\xEF\xBB\xBF#EXTM3U\n#EXT-X-ENDLIST",
         proxy("https://r1.media.localhost/a/\xEF\xBB\xBF#EXTM3U") + "\n#EXT-X-ENDLIST"},
        {"non-ASCII URI line", "\xC3\xA9t\xC3\xA9.m3u8",
         hls("https://r1.media.localhost/a/\xC3\xA9t\xC3\xA9.m3u8")},
    };
    for (const Case& c : cases) EXPECT_EQ(rewrite_hls(c.in, BASE, PORT), c.out) << c.what;
}

// Only an upper-case URI=" with a closing quote matches, also as the end of a longer name like
// OTHER-URI; empty, unquoted or unclosed values stay as they are, and URI lines are never scanned
// for attributes.
TEST_F(HlsRewrite, UriAttributesOfTagLines) {
    const std::string key = proxy("https://r1.media.localhost/a/k.bin");
    const std::string sub = hls("https://r1.media.localhost/a/sub.m3u8");
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"key tag", "#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\",IV=0x1",
         "#EXT-X-KEY:METHOD=AES-128,URI=\"" + key + "\",IV=0x1"},
        {"two URI attributes", "#X:URI=\"k.bin\",OTHER-URI=\"sub.m3u8\"",
         "#X:URI=\"" + key + "\",OTHER-URI=\"" + sub + "\""},
        {"adjacent matches", "#X:URI=\"k.bin\"URI=\"sub.m3u8\"",
         "#X:URI=\"" + key + "\"URI=\"" + sub + "\""},
        {"empty attribute not rewritten", "#EXT-X-KEY:METHOD=NONE,URI=\"\"",
         "#EXT-X-KEY:METHOD=NONE,URI=\"\""},
        {"empty attribute, then a real one", "#X:URI=\"\"URI=\"k.bin\"",
         "#X:URI=\"\"URI=\"" + key + "\""},
        {"unquoted value not rewritten", "#X:URI=k.bin", "#X:URI=k.bin"},
        {"unclosed quotation not rewritten", "#X:URI=\"k.bin", "#X:URI=\"k.bin"},
        {"lower-case name not matched", "#X:uri=\"k.bin\"", "#X:uri=\"k.bin\""},
        {"white space inside the quotes taken as it stands", "#X:URI=\" k.bin\"",
         "#X:URI=\"" + proxy("https://r1.media.localhost/a/ k.bin") + "\""},
        {"tag trimmed around a rewritten attribute", "  #X:URI=\"k.bin\"  ",
         "#X:URI=\"" + key + "\""},
        {"URI= in a URI line is just text", "x?URI=\"k.bin\"",
         proxy("https://r1.media.localhost/a/x?URI=\"k.bin\"")},
    };
    for (const Case& c : cases) EXPECT_EQ(rewrite_hls(c.in, BASE, PORT), c.out) << c.what;
}

// The base's last segment and its query are dropped before resolving: "../../seg.ts" against
// /p/q/r/ climbs to /p/seg.ts, and "/abs.ts" starts at the host's root.
TEST_F(HlsRewrite, RelativeReferencesUseTheGivenBase) {
    const std::string text = "#EXTM3U\n../../seg.ts\nsub/x.m3u8?a=1\n/abs.ts";
    EXPECT_EQ(rewrite_hls(text, "https://r1.media.localhost/p/q/r/list.m3u8?sig=1", PORT),
              "#EXTM3U\n" + proxy("https://r1.media.localhost/p/seg.ts") + "\n" +
                  hls("https://r1.media.localhost/p/q/r/sub/x.m3u8?a=1") + "\n" +
                  proxy("https://r1.media.localhost/abs.ts"));
}

// Reading back uses route_path and parse_query on each rewritten URI line, skipping blank lines
// and tags.
TEST_F(HlsRewrite, LocalUrlsLeadBackToTheResolvedUrl) {
    // Each output URI line is a local URL whose "u" reads back as the resolved URI.
    const std::string out = rewrite_hls(golden("media.in.m3u8"), BASE, PORT);
    std::istringstream lines(out);
    std::string line;
    int uris = 0;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        ++uris;
        const std::string path = route_path(line);
        EXPECT_TRUE(path == "/proxy" || path == "/hls") << line;
        EXPECT_TRUE(first_value(parse_query(line), "u").starts_with("https://")) << line;
    }
    EXPECT_GT(uris, 0);
}

// An unbalanced bracket in an authority raises an Error of kind ValueError, whether in a URI
// attribute, a URI line, or a scheme-relative line after a tag.
TEST_F(HlsRewrite, UnreadableAuthorityInAUriThrows) {
    for (const char* text : {"#EXT-X-KEY:URI=\"https://[bad/k.bin\"", "https://h]/seg.ts",
                             "#EXTM3U\n//[nohost]/x.ts"}) {
        try {
            rewrite_hls(text, BASE, PORT);
            ADD_FAILURE() << "no error for " << text;
        } catch (const Error& e) {
            EXPECT_EQ(kind_name(e.kind()), "ValueError") << text;
        }
    }
    // Brackets outside an authority are ordinary text.
    EXPECT_NO_THROW(rewrite_hls("seg[1].ts\n#X:URI=\"a]b.ts\"", BASE, PORT));
}

// Every prefix, including cuts inside CR LF pairs and multi-byte sequences, must rewrite without
// throwing, leave no CR, and give only blank lines, tags and local URLs.
TEST_F(HlsRewrite, EveryTruncationRewritesSanely) {
    std::string text = golden("master.in.m3u8") + golden("media.in.m3u8");
    // Mix in the other line boundaries and a multi-byte white space.
    text += "\r\n\xE2\x80\xA8 \xE3\x80\x80seg.ts\xC2\x85#EXT-X-ENDLIST\r";
    // The local URL form that proxy() and hls() produce for PORT, used here as a plain prefix.
    const std::string local = "http://127.0.0.1:47823/";
    for (std::size_t n = 0; n <= text.size(); ++n) {
        const std::string prefix = text.substr(0, n);
        std::string out;
        ASSERT_NO_THROW(out = rewrite_hls(prefix, BASE, PORT)) << n;
        EXPECT_EQ(out.find('\r'), std::string::npos) << n;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // Lines of only spaces and the bytes 0xE3 and 0x80 count as blank, since
            // white-space-only lines are kept as they came and the mixed-in text's white space can
            // stand alone on a line.
            const bool blank = line.find_first_not_of(" \xE3\x80") == std::string::npos;
            EXPECT_TRUE(blank || line[0] == '#' || line.starts_with(local)) << n << ": " << line;
        }
    }
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// The local URL that stands in for `ref` resolved on its own by resolve_reference, on the
// route that the resolved URL takes as a playlist of its own (PlaylistTestDecidesTheRoute
// pins the route down).
std::string by_resolution(const std::string& ref, const std::string& base) {
    // Each reference is resolved alone, then the route is found by rewriting the resolved URL as a
    // one-line playlist with an empty base and seeing whether the output begins with the "hls"
    // route's prefix.
    const std::string full = resolve_reference(base, ref);
    const bool playlist = rewrite_hls(full, "", PORT).starts_with(local_url("hls", "", PORT));
    return local_url(playlist ? "hls" : "proxy", full, PORT);
}

// Whole playlists rewrite line by line exactly as each URI resolved on its own by
// resolve_reference, whatever shape the URI and the base have: the shortcuts for absolute
// URLs and plain relative paths must never change a byte.
TEST_F(HlsRewrite, PlaylistsAgreeWithUriByUriResolution) {
    // Bases of unusual shape: no path, only a query, an upper-case scheme and host, dot segments,
    // doubled slashes, user and port, a path ending in "..", a relative base, and a scheme without
    // an authority.
    const std::vector<std::string> bases = {
        "https://r1.media.localhost/a/b.m3u8",
        "https://r1.media.localhost/a/b.m3u8?sig=1#f",
        "https://r1.media.localhost",
        "https://r1.media.localhost?x=1",
        "HTTPS://R1.media.localhost/A/",
        "https://r1.media.localhost/a/./b/../c/list.m3u8",
        "https://r1.media.localhost//double//slash/x.m3u8",
        "http://u@r1.media.localhost:8080/p;q/r.m3u8",
        "https://r1.media.localhost/a/..",
        "relative/base.m3u8",
        "https:/no-authority/x.m3u8",
    };
    const std::vector<std::string> refs = {
        "seg1.ts",
        "seg1.ts?x=1&y=%20",
        "seg1.ts#frag",
        "sub/dir/seg.ts",
        "sub/./seg.ts",
        "../up.ts",
        "./here.ts",
        ".",
        "..",
        "a/..",
        "a/.",
        ".hidden",
        "..a/b",
        "a..b",
        "/abs/path.ts",
        "//other.media.localhost/x.ts",
        "?only=query",
        "#only-fragment",
        "https://r2.media.localhost/x/y.m3u8",
        "HTTPS://r2.media.localhost/x.ts",
        "http://r2.media.localhost/x.ts",
        "https://r2.media.localhost/a/../b.ts",
        "https://r2.media.localhost",
        "https://r2.media.localhost?q",
        "ftp://x.localhost/y",
        "seg:1.ts",
        "a:b/c",
        "x/hls_playlist/y",
        "hls_variant",
        "LIST.M3U8",
        "list.m3u8?x.ts",
        "ünï/çødé.ts",
        "a b.ts",
        "https://[::1]/x.ts",
        "weird[1].ts",
    };
    for (const std::string& base : bases) {
        std::string playlist = "#EXTM3U";
        std::string want = "#EXTM3U";
        for (const std::string& ref : refs) {
            const std::string local = by_resolution(ref, base);
            // A reference starting with '#' would be a tag line, so it is tested only as an
            // attribute value.
            if (ref.front() != '#') {  // a line beginning with '#' is a tag, not a URI
                playlist += "\n" + ref;
                want += "\n" + local;
            }
            // Every reference also appears quoted in an EXT-X-MAP tag and must give the same local
            // URL there as on its own line.
            playlist += "\n#EXT-X-MAP:URI=\"" + ref + "\",BYTERANGE=\"1@0\"";
            want += "\n#EXT-X-MAP:URI=\"" + local + "\",BYTERANGE=\"1@0\"";
        }
        EXPECT_EQ(rewrite_hls(playlist, base, PORT), want) << base;
    }
}

// The same agreement over many generated references built from the characters that steer
// resolution.
TEST_F(HlsRewrite, GeneratedReferencesAgreeWithUriByUriResolution) {
    // References are built from these single characters and longer pieces, which steer scheme,
    // authority, dot segment, query and fragment handling.
    const std::string alphabet = "ab/./..?#:%@[]";
    const std::vector<std::string> pieces = {
        "https://", "http://h.localhost", "/", ".", "..", "a", "b.m3u8", "?", "#", ":", "x.ts",
        "//"};
    const std::string base = "https://r1.media.localhost/p/q/list.m3u8?s=1";
    // A fixed seed makes the 20000 references the same in every run; the shift drops the
    // generator's low bits.
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int i = 0; i < 20000; ++i) {
        std::string ref;
        // Each reference joins one to six parts, each by even odds a whole piece or a single
        // character.
        const int n = 1 + static_cast<int>(next() % 6);
        for (int k = 0; k < n; ++k) {
            if (next() % 2)
                ref += pieces[next() % pieces.size()];
            else
                ref += alphabet[next() % alphabet.size()];
        }
        // Prefixing "x" keeps a leading '#' from turning the line into a tag.
        if (ref.front() == '#') ref = "x" + ref;  // a leading '#' makes a tag line
        std::string want;
        std::string got;
        try {
            want = by_resolution(ref, base);
        } catch (const Error&) {
            EXPECT_THROW(rewrite_hls(ref, base, PORT), Error) << ref;
            continue;
        }
        ASSERT_NO_THROW(got = rewrite_hls(ref, base, PORT)) << ref;
        // ASSERT stops at the first disagreement, so one bad reference does not flood the output.
        ASSERT_EQ(got, want) << ref;
    }
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

// The variant overload pairs each EXT-X-STREAM-INF tag with the next URI line resolved against the
// base and reports BANDWIDTH, RESOLUTION and CODECS as written; BANDWIDTH is matched as a whole
// name, not as the end of AVERAGE-BANDWIDTH, and quoted values may hold commas.
TEST(HlsVariants, TheVariantStreamsOfAMaster) {
    const std::string base = "https://r1.media.localhost/hls/master.m3u8?sig=1";
    auto at = [](const char* path) { return std::string("https://r1.media.localhost") + path; };
    auto variant = [](std::string url, std::optional<std::string> bw,
                      std::optional<std::string> res, std::optional<std::string> codecs) {
        return HlsVariant{std::move(url), std::move(bw), std::move(res), std::move(codecs)};
    };
    struct Case {
        const char* what;
        std::string text;
        std::vector<HlsVariant> want;
    };
    const Case cases[] = {
        {"attributes in any order, quoted commas, a longer name ending in BANDWIDTH",
         "#EXTM3U\n"
         "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=9,CODECS=\"avc1.4d401f,mp4a.40.2\","
         "RESOLUTION=640x360,BANDWIDTH=800000\n"
         "v360/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2000000,NAME=\"a=b,c\",RESOLUTION=1280x720\n"
         "  /hls/v720.m3u8  \n",
         {variant(at("/hls/v360/index.m3u8"), "800000", "640x360", "avc1.4d401f,mp4a.40.2"),
          variant(at("/hls/v720.m3u8"), "2000000", "1280x720", std::nullopt)}},
        {"other tags between the tag and its URI line; a later tag replaces a waiting one",
         "#EXT-X-STREAM-INF:BANDWIDTH=1\n#EXT-X-STREAM-INF:BANDWIDTH=2\n#COMMENT\n\nb.m3u8\n"
         "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"a.m3u8\"\nplain.ts\n",
         {variant(at("/hls/b.m3u8"), "2", std::nullopt, std::nullopt)}},
        {"no variant: I-frame streams, a tag without its URI line, a media playlist",
         "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=5,URI=\"i.m3u8\"\nseg.ts\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=7",
         {}},
        {"pairs without a value and an unclosed quotation",
         "#EXT-X-STREAM-INF:X,BANDWIDTH=3,CODECS=\"avc1\n"
         "c.m3u8\n",
         {variant(at("/hls/c.m3u8"), "3", std::nullopt, std::nullopt)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The vector starts with a stale entry: the expected lists show it is replaced, not
        // appended to.
        std::vector<HlsVariant> got = {variant("stale", {}, {}, {})};
        const auto out = rewrite_hls(c.text, base, PORT, std::string::npos, got);
        ASSERT_TRUE(out);
        // The rewritten text must equal that of the overload without the vector.
        EXPECT_EQ(*out, rewrite_hls(c.text, base, PORT));  // reporting changes no byte
        EXPECT_EQ(got, c.want);
    }
}

TEST(HlsVariants, AtMostTheBoundAndEveryTruncationIsSane) {
    std::string text = "#EXTM3U\n";
    // Three more variants than the bound, with bandwidths counting from 0 and codecs "a,b" in
    // each.
    for (std::size_t i = 0; i < HLS_VARIANTS_MAX + 3; ++i)
        text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(i) + ",CODECS=\"a,b\"\nv" +
                std::to_string(i) + ".m3u8\n";
    std::vector<HlsVariant> got;
    ASSERT_TRUE(rewrite_hls(text, BASE, PORT, std::string::npos, got));
    // Only the first HLS_VARIANTS_MAX variants are reported, so the last one's bandwidth is
    // HLS_VARIANTS_MAX - 1.
    ASSERT_EQ(got.size(), HLS_VARIANTS_MAX);
    EXPECT_EQ(got.back().bandwidth, std::to_string(HLS_VARIANTS_MAX - 1));
    // Every prefix up to 400 bytes reuses the same vector, so each call must refill it; each
    // reported variant stays in order, with bandwidth equal to its index.
    for (std::size_t n = 0; n <= 400; ++n) {
        const std::string prefix = text.substr(0, n);
        ASSERT_TRUE(rewrite_hls(prefix, BASE, PORT, std::string::npos, got)) << n;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].url.rfind("https://r1.media.localhost/a/v", 0), 0u) << n;
            // A variant is reported once its URI line has begun, so its tag is whole.
            EXPECT_EQ(got[i].bandwidth, std::to_string(i)) << n;
            EXPECT_EQ(got[i].codecs, "a,b") << n;
        }
    }
}

}  // namespace
}  // namespace qvx
