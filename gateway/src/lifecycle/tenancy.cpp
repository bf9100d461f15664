/*
 * Turns an optional setting text, or the environment variable, into a tenancy mode; anything other
 * than the trimmed word in any ASCII case falls back to SingleTenant.
 */
#include "gateway/src/lifecycle/tenancy.h"

#include <cstdlib>
#include <string>

#include "gateway/src/policy/unicode_text.h"
#include "platform/ascii.h"
#include "platform/utf8.h"

namespace vl::gateway::lifecycle {

TenancyMode tenancy_mode_from_value(std::optional<std::string_view> value) {
    if (!value || !platform::is_valid_utf8(*value)) return TenancyMode::SingleTenant;
    const std::string_view trimmed = policy::trim_unicode_whitespace(*value);
    return platform::ascii_iequals(trimmed, "tenanted") ? TenancyMode::Tenanted : TenancyMode::SingleTenant;
}

TenancyMode tenancy_mode_from_env() {
    // getenv needs a NUL-terminated name, which a string_view does not promise.
    const std::string name(kTenancyModeEnv);
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return TenancyMode::SingleTenant;
    return tenancy_mode_from_value(std::string_view(raw));
}

}  // namespace vl::gateway::lifecycle
