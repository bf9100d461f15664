#pragma once
// HTTP status texts shared by every place that shows a status to a person.

#include <optional>
#include <string_view>

namespace vl::platform {

/// The standard reason phrase of an HTTP status ("Too Many Requests", "Non-Authoritative Information"), or
/// nullopt for a code without one.
std::optional<std::string_view> http_reason_phrase(long status) noexcept;

}  // namespace vl::platform
