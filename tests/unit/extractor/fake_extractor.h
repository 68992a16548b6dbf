// Starts the embedded interpreter with the fake extractor, as the extractor tests need it:
// the per-user and temporary folders below a scratch root of the test's own, which the
// interpreter reads once, when it starts.
#pragma once

#include <optional>
#include <string>

#include "common/scoped_env.h"
#include "core/process.h"
#include "extractor/host.h"

namespace qvx::test {

// "" once the fake extractor has loaded; otherwise why it did not.
inline std::string load_fake_extractor(const std::string& root) {
    (void)make_dirs(root + "/local");
    (void)make_dirs(root + "/tmp");
    ScopedEnv::set("LOCALAPPDATA", root + "/local");
    ScopedEnv::set("TMPDIR", root + "/tmp");
    ScopedEnv::set("PYTHONPATH", std::string(QVX_FIXTURES_DIR) + "/fake_ytdlp");
    ScopedEnv::set("PYTHONDONTWRITEBYTECODE", "1");
    std::optional<Failure> failure = extractor_host().load_at_start();
    return failure ? "the extractor did not load: " + failure->message : "";
}

}  // namespace qvx::test
