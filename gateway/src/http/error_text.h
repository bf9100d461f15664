#pragma once
// How the deployment modes show system errors and paths in their error texts.

#include <filesystem>
#include <string>
#include <system_error>

namespace vl::gateway::http {

/// The debug form of a system error: `Os { code: 98, message: "Address already in use" }`; an
/// error of another category shows its category name instead of the code.
std::string io_error_debug(const std::error_code& error);

/// A path as text, every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace vl::gateway::http
