#include "extractor/host.h"

#include <pybind11/embed.h>

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "extractor/cache_dir.h"
#include "extractor/py_convert.h"
#include "extractor/python_library.h"

namespace py = pybind11;

namespace qvx {

namespace {

void purge_modules() {
    py::dict modules = py::module_::import("sys").attr("modules");
    py::list names = py::list(modules.attr("keys")());
    for (py::handle n : names) {
        std::string name = py::str(n);
        if (name == "yt_dlp" || name.rfind("yt_dlp.", 0) == 0)
            PyDict_DelItem(modules.ptr(), n.ptr());
    }
}

py::list sys_path() { return py::module_::import("sys").attr("path"); }

bool path_has(const std::string& dir) {
    for (py::handle item : sys_path())
        if (PyUnicode_Check(item.ptr()) && python_text(item) == dir) return true;
    return false;
}

void path_remove(const std::string& dir) {
    py::list path = sys_path();
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(path)) - 1; i >= 0; --i) {
        py::handle item = path[static_cast<size_t>(i)];
        if (PyUnicode_Check(item.ptr()) && python_text(item) == dir)
            PySequence_DelItem(path.ptr(), i);
    }
}

// Imports the extractor far enough that runs can create instances of it.
py::object load() {
    py::module_::import("importlib").attr("invalidate_caches")();
    py::object mod = py::module_::import("yt_dlp");
    mod.attr("YoutubeDL");
    return mod;
}

// The version text that `mod` reports, or "0"; the interpreter lock is held.
std::string version_of(const py::object& mod) {
    try {
        return python_text(py::str(mod.attr("version").attr("__version__")));
    } catch (const py::error_already_set&) {
        return "0";
    }
}

bool live_copy_present(const std::string& dir) {
    return !dir.empty() && is_dir(join_path(dir, "yt_dlp")) && cache_dir_usable(dir);
}

}  // namespace

ExtractorHost::ExtractorHost() = default;

// The process's host is never destroyed (see extractor_host), so the interpreter is never
// needed here.
ExtractorHost::~ExtractorHost() = default;

void ExtractorHost::set_current(void* module) {
    std::shared_ptr<void> held(module, [](void* p) { delete static_cast<py::object*>(p); });
    std::string version = version_of(*static_cast<py::object*>(held.get()));
    // Runs under way hold their own reference to the old copy; the old holder is let go
    // here, under the interpreter lock.
    current_ = std::move(held);
    std::lock_guard<std::mutex> lock(version_lock_);
    version_ = version;
}

std::string ExtractorHost::installed_version() const {
    std::lock_guard<std::mutex> lock(version_lock_);
    return version_;
}

std::string ExtractorHost::update_stamp_path() const {
    return cache_dir_.empty() ? std::string() : join_path(cache_dir_, ".last-check");
}

bool ExtractorHost::reload() {
    std::lock_guard<std::mutex> lock(reload_lock_);
    std::string error;
    {
        py::gil_scoped_acquire gil;
        try {
            purge_modules();
            // The cache is checked again at every reload: what was private at start may not
            // be now, and a refused cache must not be searched at all.
            if (!cache_dir_usable(cache_dir_))
                path_remove(cache_dir_);
            else if (!path_has(cache_dir_))
                sys_path().insert(0, py::str(cache_dir_));
            set_current(new py::object(load()));
        } catch (const py::error_already_set& e) {
            auto [kind, msg] = describe_python(e);
            error = describe(kind, msg);
        } catch (const std::exception& e) {
            error = describe(e);
        }
    }
    if (!error.empty()) {
        log("yt-dlp reload failed", error);
        return false;
    }
    log("reloaded yt-dlp", installed_version());
    return true;
}

std::optional<Failure> ExtractorHost::load_at_start() {
    cache_dir_ = ytdlp_cache_dir();

    std::string missing = load_python_library();
    if (!missing.empty()) return Failure{ErrorKind::OSError, missing};

    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.utf8_mode = 1;
    Py_PreInitialize(&pre);

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    config.safe_path = 1;
    config.user_site_directory = 0;
    PyConfig_SetBytesString(&config, &config.program_name, interpreter_path().c_str());
    py::initialize_interpreter(&config, 0, nullptr, false);

    std::optional<Failure> failure;
    // The failure's message, or its kind when the message is empty: never "", which tells
    // nothing.
    auto failure_of = [](const py::error_already_set& e) {
        auto [kind, msg] = describe_python(e);
        return Failure{ErrorKind::RuntimeError, msg.empty() ? kind : msg};
    };
    {
        bool live = live_copy_present(cache_dir_);
        if (live) sys_path().insert(0, py::str(cache_dir_));
        try {
            set_current(new py::object(load()));
        } catch (const py::error_already_set& e) {
            failure = failure_of(e);
            if (live) live_copy_error_ = describe(describe_python(e).first, failure->message);
        }
        if (failure && live) {
            // The live copy is broken: fall back to the installed copy; the next update
            // check runs at once (see live_copy_failure_at_start).
            path_remove(cache_dir_);
            purge_modules();
            failure.reset();
            try {
                set_current(new py::object(load()));
            } catch (const py::error_already_set& e) {
                failure = failure_of(e);
            }
        }
    }
    // The binding layer's shared state must be made on this thread, with the lock held:
    // made later from another thread without the lock, it corrupts the thread states.
    py::detail::get_internals();
    PyEval_SaveThread();  // every later use takes the interpreter lock itself
    return failure;
}

ExtractResult ExtractorHost::extract(const std::string& url, const Json& opts) {
    py::gil_scoped_acquire gil;
    try {
        py::object mod = *static_cast<py::object*>(current_.get());
        py::object ydl = mod.attr("YoutubeDL")(python_from_json(opts));
        ydl.attr("__enter__")();
        py::object info;
        try {
            info = ydl.attr("extract_info")(url, py::arg("download") = false);
        } catch (...) {
            try {
                ydl.attr("__exit__")(py::none(), py::none(), py::none());
            } catch (const py::error_already_set&) {
            }
            throw;
        }
        ydl.attr("__exit__")(py::none(), py::none(), py::none());
        return json_from_python(info);
    } catch (const py::error_already_set& e) {
        auto [kind, msg] = describe_python(e);
        return Failure{ErrorKind::RuntimeError, msg, kind};
    } catch (const std::exception& e) {
        return Failure{ErrorKind::RuntimeError, e.what()};
    }
}

ExtractorHost& extractor_host() {
    // Never destroyed: connection threads may still run extractions when the process ends.
    static ExtractorHost* host = new ExtractorHost();
    return *host;
}

std::string python_version() {
    std::string v = Py_GetVersion();
    return v.substr(0, v.find(' '));
}

}  // namespace qvx
