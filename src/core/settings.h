// Program-wide settings: fixed values, the build settings with their environment
// overrides, and the paths computed once at process start.
#pragma once

#include <string>
#include <vector>

namespace qvx {

inline constexpr const char* VERSION = QVX_VERSION;
inline constexpr const char* HOST = "127.0.0.1";
inline constexpr int DEFAULT_PORT = 47823;
inline constexpr const char* NATIVE_HOST_NAME = QVX_NATIVE_HOST_NAME;

// The settings of one run, made once (in main, or by a test) and read-only afterwards.
struct Settings {
    std::string watch_host;                   // QVX_WATCH_HOST
    std::vector<std::string> proxy_suffixes;  // QVX_PROXY_SUFFIXES, each with its leading dot
    std::string package_index;                // QVX_PACKAGE_INDEX: scheme, host, optional port
    std::string extension_id;                 // QVX_EXTENSION_ID: the extension that may start
                                              // the native host
    int port = DEFAULT_PORT;                  // the server's TCP port, which local URLs carry
};

// The build defaults replaced by non-empty environment overrides, with DEFAULT_PORT.
Settings settings_from_environment();

// Splits a comma-separated suffix list, dropping blanks around items and empty items.
std::vector<std::string> split_suffixes(const std::string& text);

// Paths in the system temporary directory, computed on first use.
const std::string& log_file_path();
const std::string& reclaim_log_path();

}  // namespace qvx
