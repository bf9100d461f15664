#pragma once
// IANA time-zone names: the Zone and Link names of the system time-zone
// database (tzdata.zi), read once. Files under the zoneinfo directory that are
// not IANA names ("localtime", "posixrules", "posix/...") are not accepted.

#include <string_view>

namespace vl::gateway::policy {

/// True when `name` is exactly (case included) an IANA zone or link name that
/// the date/tz library can also load.
bool is_iana_timezone(std::string_view name);

}  // namespace vl::gateway::policy
