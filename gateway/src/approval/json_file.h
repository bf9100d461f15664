#pragma once
// Reading the approval code's JSON state and configuration files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace vl::gateway::approval {

/// The base of the `.vl` state directory: $HOME, or "." when it is unset or not valid UTF-8.
std::filesystem::path state_home();

/// "<text> (os error <n>)", the display form of an operating-system error.
std::string os_error_text(const std::error_code& ec);

/// The whole file as text: nullopt when it does not exist; an error text for any other failure,
/// including bytes that are not UTF-8.
std::variant<std::optional<std::string>, std::string> read_utf8_file(const std::filesystem::path& path);

/// Parses one JSON value (whitespace around it allowed, nothing else), refusing an object that names
/// a key twice: a duplicate leaves it unclear which value was meant. The error is the parser's message.
std::variant<nlohmann::json, std::string> parse_json_strict(std::string_view text);

}  // namespace vl::gateway::approval
