#include "extractor/host.h"

#include <pybind11/embed.h>

#include <mutex>

#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"
#include "extractor/python_library.h"

namespace py = pybind11;

namespace qvx {

namespace {

std::string& ytdlp_dir_storage() {
    static std::string dir;
    return dir;
}

// The copy in use. Read and replaced only while holding the interpreter lock.
py::object* CURRENT = nullptr;
// The version text of the copy in use, read when that copy was loaded: it changes only with
// the copy, and reading it here spares every caller the interpreter lock.
std::mutex version_lock;
std::string current_version = "0";
std::mutex reload_lock;
// Set once by the start-up load, before other threads exist.
std::string live_copy_error;

constexpr int MAX_DEPTH = 256;

Json to_json_value(py::handle obj, int depth);

std::string py_str(py::handle obj) {
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
    if (!s) {
        PyErr_Clear();
        return "";
    }
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) {
        PyErr_Clear();
        return "";
    }
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::string text_of(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
        if (p) return std::string(p, static_cast<size_t>(n));
        PyErr_Clear();  // lone surrogates: fall back to a lenient encoding
    }
    return py_str(obj);
}

Json to_json_value(py::handle obj, int depth) {
    PyObject* p = obj.ptr();
    if (p == Py_None) return nullptr;
    if (PyBool_Check(p)) return p == Py_True;
    if (PyLong_Check(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        if (!overflow) return static_cast<std::int64_t>(v);
        unsigned long long u = PyLong_AsUnsignedLongLong(p);
        if (!PyErr_Occurred()) return static_cast<std::uint64_t>(u);
        PyErr_Clear();
        return PyLong_AsDouble(p);
    }
    if (PyFloat_Check(p)) return PyFloat_AsDouble(p);
    if (PyUnicode_Check(p)) return text_of(obj);
    if (depth >= MAX_DEPTH) return py_str(obj);
    if (PyDict_Check(p)) {
        Json o = Json::object();
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &k, &v)) o[text_of(k)] = to_json_value(v, depth + 1);
        return o;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        Json a = Json::array();
        for (py::handle item : obj) a.push_back(to_json_value(item, depth + 1));
        return a;
    }
    return py_str(obj);
}

py::object to_python(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(v.get<bool>());
        case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(v.get<double>());
        case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list l;
            for (const auto& e : v) l.append(to_python(e));
            return l;
        }
        case Json::value_t::object: {
            py::dict d;
            for (const auto& [k, e] : v.items()) d[py::str(k)] = to_python(e);
            return d;
        }
        default: return py::none();
    }
}

// The failure's kind and message, from a pending Python exception.
std::pair<std::string, std::string> describe_python(const py::error_already_set& e) {
    std::string kind = "Error";
    try {
        kind = py::str(e.type().attr("__name__"));
    } catch (...) {
    }
    std::string msg = py_str(e.value());
    return {kind, msg};
}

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
        if (PyUnicode_Check(item.ptr()) && text_of(item) == dir) return true;
    return false;
}

void path_remove(const std::string& dir) {
    py::list path = sys_path();
    for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(path)) - 1; i >= 0; --i) {
        py::handle item = path[static_cast<size_t>(i)];
        if (PyUnicode_Check(item.ptr()) && text_of(item) == dir) PySequence_DelItem(path.ptr(), i);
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
        return text_of(py::str(mod.attr("version").attr("__version__")));
    } catch (const py::error_already_set&) {
        return "0";
    }
}

void set_current(py::object mod) {
    std::string version = version_of(mod);
    if (CURRENT)
        *CURRENT = std::move(mod);  // runs under way hold their own reference to the old copy
    else
        CURRENT = new py::object(std::move(mod));
    std::lock_guard<std::mutex> lock(version_lock);
    current_version = version;
}

bool live_copy_present(const std::string& dir) {
    return !dir.empty() && is_dir(join_path(dir, "yt_dlp")) && detail::cache_dir_usable(dir);
}

}  // namespace

const std::string& ytdlp_dir() { return ytdlp_dir_storage(); }

std::string update_stamp_path() {
    return ytdlp_dir().empty() ? std::string() : join_path(ytdlp_dir(), ".last-check");
}

std::string installed_version() {
    std::lock_guard<std::mutex> lock(version_lock);
    return current_version;
}

namespace detail {

std::string ytdlp_cache_dir() {
    std::string base = qvx_base_dir();
    if (base.empty()) return {};
    std::string dir = join_path(base, "ytdlp");
    // Nothing is made inside a base directory that is not ours alone: it may lead elsewhere.
    // A failure to create it is ignored: the path is used all the same.
    if (dir_is_private(base)) make_dirs(dir);
    return dir;
}

bool cache_dir_private(const std::string& dir, std::string* why) {
    const size_t sep = dir.find_last_of("/\\");
    if (sep != std::string::npos && sep > 0 && !dir_is_private(dir.substr(0, sep), why))
        return false;
    return dir_is_private(dir, why);
}

bool cache_dir_usable(const std::string& dir) {
    std::string why;
    if (cache_dir_private(dir, &why)) return true;
    log("extractor cache not used:", why);
    return false;
}

bool reload_ytdlp() {
    std::lock_guard<std::mutex> lock(reload_lock);
    std::string error;
    {
        py::gil_scoped_acquire gil;
        try {
            purge_modules();
            // The cache is checked again at every reload: what was private at start may not
            // be now, and a refused cache must not be searched at all.
            const std::string& dir = ytdlp_dir();
            if (!cache_dir_usable(dir))
                path_remove(dir);
            else if (!path_has(dir))
                sys_path().insert(0, py::str(dir));
            set_current(load());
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

std::string live_copy_failure_at_start() { return live_copy_error; }

std::string python_version() {
    std::string v = Py_GetVersion();
    return v.substr(0, v.find(' '));
}

}  // namespace detail

std::string startup_load() {
    std::string& dir = ytdlp_dir_storage();
    dir = detail::ytdlp_cache_dir();

    std::string missing = load_python_library();
    if (!missing.empty()) return missing;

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

    std::string failure;
    // The failure's message, or its kind when the message is empty: never "", which would
    // read as success.
    auto failure_of = [](const py::error_already_set& e) {
        auto [kind, msg] = describe_python(e);
        return msg.empty() ? kind : msg;
    };
    {
        bool live = live_copy_present(dir);
        if (live) sys_path().insert(0, py::str(dir));
        try {
            set_current(load());
        } catch (const py::error_already_set& e) {
            failure = failure_of(e);
            if (live) live_copy_error = describe(describe_python(e).first, failure);
        }
        if (!failure.empty() && live) {
            // The live copy is broken: fall back to the installed copy; the next update
            // check runs at once (see live_copy_error).
            path_remove(dir);
            purge_modules();
            failure.clear();
            try {
                set_current(load());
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

ExtractResult extract(const std::string& url, const Json& opts) {
    ExtractResult r;
    py::gil_scoped_acquire gil;
    try {
        py::object mod = *CURRENT;
        py::object ydl = mod.attr("YoutubeDL")(to_python(opts));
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
        r.info = to_json_value(info, 0);
        r.ok = true;
    } catch (const py::error_already_set& e) {
        auto [kind, msg] = describe_python(e);
        r.error_kind = kind;
        r.error_message = msg;
    } catch (const std::exception& e) {
        r.error_kind = kind_name(ErrorKind::RuntimeError);
        r.error_message = e.what();
    }
    return r;
}

}  // namespace qvx
