#pragma once
// Whether self-registration must name a team.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vl::gateway::lifecycle {

/// The environment variable that selects the mode.
inline constexpr std::string_view kTenancyModeEnv = "VL_GATEWAY_TENANCY_MODE";

enum class TenancyMode : std::uint8_t {
    SingleTenant = 0,  ///< registration may leave team_id empty
    Tenanted = 1,      ///< registration requires a non-empty team_id
};

/// "tenanted" (after trimming Unicode white space and lower-casing ASCII letters) is Tenanted; anything else,
/// the empty text, an absent value and one that is not valid UTF-8 are SingleTenant.
TenancyMode tenancy_mode_from_value(std::optional<std::string_view> value);

/// The mode of VL_GATEWAY_TENANCY_MODE. Never fails and never logs.
TenancyMode tenancy_mode_from_env();

}  // namespace vl::gateway::lifecycle
