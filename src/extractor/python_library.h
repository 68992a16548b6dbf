// The embedded interpreter's own library, where it is loaded on demand. On Windows the
// program links the Python DLL (python311.dll for 3.11) delay-loaded and ships it beside
// itself (python_library_win.cpp): a missing library must end the start with a message, not
// a loader crash at the first call.
// Elsewhere the library is linked as usual and there is nothing to do (python_library_posix.cpp).
#pragma once

#include <string>

namespace qvx {

// Loads the interpreter's library and binds every name the program imports from it (data
// as well as functions). "" when done; otherwise what is missing or failed, naming the file.
// Call once, before the first call into the interpreter.
std::string load_python_library();

}  // namespace qvx
