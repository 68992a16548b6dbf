/*
 * Converts values between the embedded interpreter's objects and the Json tree, and describes
 * Python exceptions. Python to Json goes through the recursive to_json_value, which turns anything
 * it cannot map, and containers past MAX_DEPTH, into str() text by way of str_of; python_text
 * serves both for strings and for dict keys. Conversion errors inside the interpreter are cleared,
 * so callers see "" or a fallback value and no pending Python error.
 */
#include "extractor/py_convert.h"

#include <cstdint>

namespace py = pybind11;

namespace qvx {

namespace {

// Containers at this depth become text, which bounds the C++ recursion on deeply nested or
// self-referencing data.
constexpr int MAX_DEPTH = 256;

// str(obj) in UTF-8, lone surrogates passed through; "" when str() fails.
std::string str_of(py::handle obj) {
    // PyObject_Str returns a new reference, hence the steal; null means a Python error is set,
    // which is cleared so it cannot surface in a later call.
    py::object s = py::reinterpret_steal<py::object>(PyObject_Str(obj.ptr()));
    if (!s) {
        PyErr_Clear();
        return "";
    }
    // "surrogatepass" writes lone surrogates as their three-byte forms instead of failing on them.
    py::object b = py::reinterpret_steal<py::object>(
        PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) {
        PyErr_Clear();
        return "";
    }
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

Json to_json_value(py::handle obj, int depth) {
    PyObject* p = obj.ptr();
    if (p == Py_None) return nullptr;
    // Checked before the integer case, since a bool is also an int and would otherwise become 1 or
    // 0.
    if (PyBool_Check(p)) return p == Py_True;
    // Integers take the narrowest fitting form: 2**63 overflows the signed read but fits unsigned
    // and becomes a uint64; 2**64, or -2**63-1, fails both reads and becomes a double.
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
    if (PyUnicode_Check(p)) return python_text(obj);
    // The depth check follows the scalar cases, so scalars are converted at any depth.
    if (depth >= MAX_DEPTH) return str_of(obj);
    if (PyDict_Check(p)) {
        Json o = Json::object();
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &k, &v)) o[python_text(k)] = to_json_value(v, depth + 1);
        return o;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        Json a = Json::array();
        for (py::handle item : obj) a.push_back(to_json_value(item, depth + 1));
        return a;
    }
    return str_of(obj);
}

}  // namespace

// PyUnicode_AsUTF8AndSize fails on lone surrogates, which then take the str_of path.
std::string python_text(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) {
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
        if (p) return std::string(p, static_cast<size_t>(n));
        PyErr_Clear();  // lone surrogates: fall back to a lenient encoding
    }
    return str_of(obj);
}

Json json_from_python(py::handle obj) { return to_json_value(obj, 0); }

// Object keys become str keys; the recursion follows the Json tree's own depth, with no cap.
py::object python_from_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return py::none();
        case Json::value_t::boolean: return py::bool_(v.get<bool>());
        case Json::value_t::number_integer: return py::int_(v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return py::int_(v.get<std::uint64_t>());
        case Json::value_t::number_float: return py::float_(v.get<double>());
        case Json::value_t::string: return py::str(v.get_ref<const std::string&>());
        case Json::value_t::array: {
            py::list l;
            for (const auto& e : v) l.append(python_from_json(e));
            return l;
        }
        case Json::value_t::object: {
            py::dict d;
            for (const auto& [k, e] : v.items()) d[py::str(k)] = python_from_json(e);
            return d;
        }
        default: return py::none();
    }
}

// The kind stays "Error" when the exception type's name cannot be read; the message is "" when
// str() of the value fails.
std::pair<std::string, std::string> describe_python(const py::error_already_set& e) {
    std::string kind = "Error";
    try {
        kind = py::str(e.type().attr("__name__"));
    } catch (...) {
    }
    return {kind, str_of(e.value())};
}

}  // namespace qvx
