/*
 * Checks native messaging registration. manifest_text must give byte-exact, ASCII-only JSON for a
 * launcher path and line end. register_native_host and unregister_native_host write and remove a
 * base manifest under LOCALAPPDATA plus one copy in each of four browser configuration
 * directories. The extension id comes from a function-local static seeded by
 * settings_from_environment, which ExtensionIdInForce swaps for one scope. The Registration
 * fixture points the location variables into a temporary directory and compares every written file
 * with expected_text, built from the running test binary's own path.
 */
#include "browser/native_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/settings.h"

namespace qvx {
namespace {

namespace fs = std::filesystem;

// The file is read in binary mode so CR LF line ends compare byte for byte with the expected text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& data) {
    // trunc lets a shorter text replace a longer one with nothing left over from the old content.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// This builds the manifest's second line, with its two-space indent and trailing comma, from the
// build-time host name so every expected text shares it.
std::string name_line() { return std::string("  \"name\": \"") + NATIVE_HOST_NAME + "\","; }

// The extension id these tests register with: the one of the settings a run would make,
// unless a scope puts another in force.
std::string& extension_id() {
    // The id is read once, on first use, so later environment changes leave it alone; only
    // ExtensionIdInForce changes it afterwards.
    static std::string id = settings_from_environment().extension_id;
    return id;
}

// Puts one extension id in force for a scope and the previous one back afterwards.
class ExtensionIdInForce {
public:
    // The current id is saved before it is replaced and written back by the destructor, so nested
    // scopes unwind in the right order.
    explicit ExtensionIdInForce(std::string id) : saved_(extension_id()) {
        extension_id() = std::move(id);
    }
    ~ExtensionIdInForce() { extension_id() = saved_; }

private:
    std::string saved_;
};

TEST(ManifestText, ExactBytesForEachLineEnd) {
    ExtensionIdInForce id("lkbgfejcpinaodmegpcnlbefjacdpeim");
    struct Case {
        const char* what;
        std::string path;
        std::string eol;
        std::string path_json;  // the path as it must appear between the quotes
    } cases[] = {
        {"plain, LF", "/opt/qvx/qvx-companion", "\n", "/opt/qvx/qvx-companion"},
        {"plain, CR LF", "C:\\Program Files\\qvx\\qvx-companion.exe", "\r\n",
         "C:\\\\Program Files\\\\qvx\\\\qvx-companion.exe"},
        // U+00E9, U+4E2D and U+1F600 (beyond the basic plane: a surrogate pair), a
        // backslash and a double quote.
        {"non-ASCII, LF", "/home/Ren\xC3\xA9/\xE4\xB8\xAD/\xF0\x9F\x98\x80/a\\b\"c", "\n",
         "/home/Ren\\u00e9/\\u4e2d/\\ud83d\\ude00/a\\\\b\\\"c"},
        {"non-ASCII, CR LF", "C:\\Users\\Ren\xC3\xA9\\\xF0\x9F\x98\x80\\q\"x.exe", "\r\n",
         "C:\\\\Users\\\\Ren\\u00e9\\\\\\ud83d\\ude00\\\\q\\\"x.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& e = c.eol;
        const std::string expected =
            "{" + e +                                                             //
            name_line() + e +                                                     //
            "  \"description\": \"Quorvex YouTube companion launcher\"," + e +    //
            "  \"path\": \"" + c.path_json + "\"," + e +                          //
            "  \"type\": \"stdio\"," + e +                                        //
            "  \"allowed_origins\": [" + e +                                      //
            "    \"chrome-extension://lkbgfejcpinaodmegpcnlbefjacdpeim/\"" + e +  //
            "  ]" + e +                                                           //
            "}";
        const std::string text = manifest_text(c.path, c.eol, extension_id());
        EXPECT_EQ(text, expected);

        // Checking that every byte is below 0x80 catches any raw UTF-8 that the escaping let
        // through.
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << "manifest must be pure ASCII";
        // A JSON reader gets the original path back, and the members in their order.
        const auto doc = nlohmann::ordered_json::parse(text);
        EXPECT_EQ(doc.at("path").get<std::string>(), c.path);
        std::vector<std::string> keys;
        for (const auto& [k, v] : doc.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "path", "type",
                                                  "allowed_origins"}));
        EXPECT_EQ(doc.at("allowed_origins"),
                  nlohmann::ordered_json::array({allowed_origin(extension_id())}));
    }
}

TEST(ManifestText, AllowedOriginIsTheExtensionIdInForce) {
    // Without an environment override the build setting is in force.
    const char* env = std::getenv("QVX_EXTENSION_ID");
    // The build default can only be expected when QVX_EXTENSION_ID is unset or empty; otherwise
    // that check is skipped.
    if (env == nullptr || *env == '\0') {
        EXPECT_EQ(settings_from_environment().extension_id, QVX_DEFAULT_EXTENSION_ID);
    }
    for (const char* id :
         {"lkbgfejcpinaodmegpcnlbefjacdpeim", "abcdefghijklmnopabcdefghijklmnop"}) {
        SCOPED_TRACE(id);
        ExtensionIdInForce in_force(id);
        const std::string origin = std::string("chrome-extension://") + id + "/";
        EXPECT_EQ(allowed_origin(extension_id()), origin);
        const auto doc = nlohmann::ordered_json::parse(
            manifest_text("/usr/bin/qvx-companion", "\n", extension_id()));
        EXPECT_EQ(doc.at("allowed_origins"), nlohmann::ordered_json::array({origin}));
    }
}

// Points LOCALAPPDATA and XDG_CONFIG_HOME at a fresh directory for one test and puts the
// environment back afterwards.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        root_ = dir_.path();
        for (const char* name : {"LOCALAPPDATA", "APPDATA", "XDG_CONFIG_HOME", "HOME"})
            saved_.push_back(std::make_unique<test::ScopedEnv>(name));
        // APPDATA is saved with the others but not set, while LOCALAPPDATA, XDG_CONFIG_HOME and
        // HOME point into the scratch directory.
        test::ScopedEnv::set("LOCALAPPDATA", (root_ / "local").string());
        test::ScopedEnv::set("XDG_CONFIG_HOME", config().string());
        test::ScopedEnv::set("HOME", (root_ / "home").string());
    }

    fs::path config() const { return root_ / "config"; }
    fs::path base_manifest() const {
        // The expected base manifest lives at LOCALAPPDATA/qvx-companion/ followed by the host
        // name and .json.
        return root_ / "local" / "qvx-companion" / (std::string(NATIVE_HOST_NAME) + ".json");
    }
    // The four browsers' copies, as the browsers themselves look for them.
    std::vector<fs::path> browser_manifests(const fs::path& cfg) const {
        std::vector<fs::path> out;
        // These are the four relative browser directories under the config base, each holding a
        // NativeMessagingHosts folder.
        for (const char* sub :
             {"google-chrome", "BraveSoftware/Brave-Browser", "microsoft-edge", "chromium"})
            out.push_back(cfg / sub / "NativeMessagingHosts" /
                          (std::string(NATIVE_HOST_NAME) + ".json"));
        return out;
    }
    std::vector<fs::path> browser_manifests() const { return browser_manifests(config()); }
    std::string expected_text() const {
        // canonical resolves /proc/self/exe to the test binary's real path, which registration is
        // expected to write as the launcher path.
        return manifest_text(fs::canonical("/proc/self/exe").string(), "\n", extension_id());
    }

    test::TempDir dir_{"qvx-native-host"};
    fs::path root_;
    std::vector<std::unique_ptr<test::ScopedEnv>> saved_;  // put back before dir_ goes
};

// The pre-filled longer files check truncation, and the second round checks that registration can
// run again over its own output.
TEST_F(Registration, WritesTheBaseManifestAndFourIdenticalBrowserCopies) {
    const std::string expected = expected_text();
    // Longer stale content must not survive behind the new text.
    fs::create_directories(base_manifest().parent_path());
    write_file(base_manifest(), expected + std::string(500, 'x'));
    fs::create_directories(browser_manifests()[1].parent_path());
    write_file(browser_manifests()[1], std::string(2000, 'y'));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first registration" : "second registration");
        ASSERT_TRUE(register_native_host(extension_id()));
        // native_manifest_path must report the same base path that registration wrote to.
        EXPECT_EQ(native_manifest_path(), base_manifest().string());
        EXPECT_EQ(read_file(base_manifest()), expected);
        for (const fs::path& p : browser_manifests()) EXPECT_EQ(read_file(p), expected) << p;
    }
    EXPECT_EQ(native_launcher_path(), fs::canonical("/proc/self/exe").string());
}

// The rows expect only an absolute XDG_CONFIG_HOME to be used; unset, empty or relative values
// fall back to HOME/.config.
TEST_F(Registration, BrowserDirectoriesFollowXdgConfigHomeElseHome) {
    struct Case {
        const char* what;
        std::optional<std::string> xdg;
        fs::path expected_base;
    } cases[] = {
        {"set", config().string(), config()},
        {"unset", std::nullopt, root_ / "home" / ".config"},
        {"empty", std::string(), root_ / "home" / ".config"},
        {"relative (not a valid setting)", std::string("rel/config"), root_ / "home" / ".config"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnv::set("XDG_CONFIG_HOME", c.xdg);
        std::error_code ec;
        // The expected base is emptied first, so each row proves its own files were written rather
        // than left over from an earlier row.
        fs::remove_all(c.expected_base, ec);
        ASSERT_TRUE(register_native_host(extension_id()));
        for (const fs::path& p : browser_manifests(c.expected_base))
            EXPECT_EQ(read_file(p), expected_text()) << p;
        // A relative setting would resolve against the working directory, so a rel entry there
        // would show it had been used.
        EXPECT_FALSE(fs::exists("rel")) << "a relative setting must not be used";
    }
}

// A file where the chromium directory belongs must fail only that copy. The failure is logged once
// with its directory and an OSError, and registration still returns true.
TEST_F(Registration, OneBlockedBrowserDirectoryIsLoggedAndTheOthersAreWritten) {
    // A plain file where the Chromium directory belongs.
    fs::create_directories(config());
    write_file(config() / "chromium", "not a directory");

    ::testing::internal::CaptureStderr();
    const bool ok = register_native_host(extension_id());
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(ok) << "the base manifest was written, so the registration stands";
    const std::string dir = (config() / "chromium" / "NativeMessagingHosts").string();
    EXPECT_NE(err.find("[qvx-companion] manifest install failed " + dir + " OSError: "),
              std::string::npos)
        << err;
    // Searching again from just past the first match must find no second failure line.
    EXPECT_EQ(err.find("manifest install failed", err.find("manifest install failed") + 1),
              std::string::npos)
        << "only the blocked browser is reported: " << err;
    const auto copies = browser_manifests();
    // The first three paths are the unblocked browsers, in browser_manifests order.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(read_file(copies[i]), expected_text()) << copies[i];
    EXPECT_EQ(read_file(config() / "chromium"), "not a directory");
    EXPECT_EQ(read_file(base_manifest()), expected_text());
}

// A directory at the manifest path makes the write fail. Registration must then return false, log
// the path and write no browser copy, so the config directory is never created.
TEST_F(Registration, ManifestWriteFailureIsLoggedAndTouchesNoBrowser) {
    // A directory where the manifest file belongs cannot be opened for writing.
    fs::create_directories(base_manifest());

    ::testing::internal::CaptureStderr();
    const bool ok = register_native_host(extension_id());
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("[qvx-companion] native manifest write failed OSError: "), std::string::npos)
        << err;
    EXPECT_NE(err.find(base_manifest().string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(config())) << "no browser entry without a manifest";
}

// Unregistering must delete only this host's manifests, leaving the directories and unrelated
// files in them in place.
TEST_F(Registration, UnregisterRemovesOnlyThisHostsFiles) {
    ASSERT_TRUE(register_native_host(extension_id()));
    const fs::path other_host = browser_manifests()[0].parent_path() / "org.example.other.json";
    write_file(other_host, "{}");
    const fs::path other_base_file = base_manifest().parent_path() / "keep.txt";
    write_file(other_base_file, "keep");

    unregister_native_host();

    EXPECT_FALSE(fs::exists(base_manifest()));
    for (const fs::path& p : browser_manifests()) {
        EXPECT_FALSE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::is_directory(p.parent_path())) << "the directory stays: " << p;
    }
    EXPECT_EQ(read_file(other_host), "{}");
    EXPECT_EQ(read_file(other_base_file), "keep");
}

// Unregistering twice with nothing registered must log nothing and create nothing, so removal must
// not make directories in order to look in them.
TEST_F(Registration, UnregisterWithNothingRegisteredIsSilentAndCreatesNoBrowserDirectory) {
    ::testing::internal::CaptureStderr();
    unregister_native_host();
    unregister_native_host();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(config()));
    EXPECT_FALSE(fs::exists(base_manifest()));
}

}  // namespace
}  // namespace qvx
