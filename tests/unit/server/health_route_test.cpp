// /health: who answers, and the extractor version that the server's Services report.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/json_writer.h"
#include "core/settings.h"
#include "fake_upstream.h"

namespace qvx {
namespace {

using test::MediaRouteTest;
using test::Response;

// The version comes from Services each time, so a reload that changes it shows at once, on
// one connection and on new ones alike.
TEST_F(MediaRouteTest, HealthNamesTheVersionThatServicesReport) {
    std::mutex lock;
    std::string version;
    start([&](Settings&, Services& s) {
        s.installed_version = [&] {
            std::lock_guard<std::mutex> guard(lock);
            return version;
        };
    });
    for (const char* v : {"2024.01.01", "2099.1.1", "0", "2099.1.1"}) {
        SCOPED_TRACE(v);
        {
            std::lock_guard<std::mutex> guard(lock);
            version = v;
        }
        Response r = get("/health");
        ASSERT_EQ(r.status, 200);
        const Json body = Json::parse(r.body);
        EXPECT_EQ(
            body,
            (Json{{"ok", true}, {"app", "qvx-companion"}, {"version", VERSION}, {"ytdlp", v}}));
    }
}

}  // namespace
}  // namespace qvx
