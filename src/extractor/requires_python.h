// Whether an interpreter version satisfies a release's "requires_python" text: the version
// specifiers of Python packaging (comma-separated clauses with ~=, ==, !=, <=, >=, <, >, and
// a trailing ".*" for == and !=), read without any library.
#pragma once

#include <optional>
#include <string_view>

namespace qvx {

// True when `python` (a version text such as "3.11.2") satisfies every clause of
// `specifier`; an empty specifier is satisfied by any version. None when the specifier (or
// the version) cannot be read.
std::optional<bool> python_fits(std::string_view specifier, std::string_view python);

}  // namespace qvx
