// Conversions between the embedded interpreter's objects and the program's JSON tree. Every
// function here needs the interpreter lock held by the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "core/json_writer.h"

namespace qvx {

// The JSON value of a Python object: None, bools, integers (beyond 64 bits as a float),
// floats, text, dicts (keys as text), lists and tuples; any other object, and any container
// nested deeper than 256 levels, as its str(). Lone surrogates in text are kept as the
// lenient UTF-8 bytes that "surrogatepass" gives.
Json json_from_python(pybind11::handle obj);

// The Python object of a JSON value: dicts, lists, str, int, float, bool and None.
pybind11::object python_from_json(const Json& v);

// The UTF-8 text of a Python object: a str as it is, anything else as its str(); "" when
// str() fails.
std::string python_text(pybind11::handle obj);

// The kind (the exception class's name, "Error" when it has none) and the message of a
// Python exception.
std::pair<std::string, std::string> describe_python(const pybind11::error_already_set& e);

}  // namespace qvx
