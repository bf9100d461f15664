#pragma once
// The words an on/off switch of the gateway takes from the environment (VL_GATEWAY_AUTH,
// VL_OPCONTROL_NATS_REQUIRE_AUTH): one list, so that no switch reads as off, or as nothing, a word another
// switch takes as on.
//
//   on:  1, true, yes, on, enabled, required
//   off: 0, false, no, off, disabled
//
// Blanks around the word (ASCII white space) are ignored and ASCII letters match in any case ("  Yes", "ENABLED").
// Any other text, the empty text included, is neither; each switch says what that means for it, and a switch that
// guards something refuses it rather than reading it as off:
//
//     switch (platform::read_switch_word(value)) {
//         case platform::SwitchWord::On: ...
//         case platform::SwitchWord::Off: ...
//         case platform::SwitchWord::Neither: return "VAR must be one of " + platform::kSwitchWords + ...;
//     }

#include <array>
#include <string_view>

#include "platform/ascii.h"

namespace vl::platform {

enum class SwitchWord { On, Off, Neither };

inline constexpr std::array<std::string_view, 6> kSwitchOnWords = {"1", "true", "yes", "on", "enabled", "required"};
inline constexpr std::array<std::string_view, 5> kSwitchOffWords = {"0", "false", "no", "off", "disabled"};
/// The words as a refusal lists them.
inline constexpr std::string_view kSwitchWords = "1, true, yes, on, enabled, required, or 0, false, no, off, disabled";

/// What `value` says as a switch (see the file comment).
inline SwitchWord read_switch_word(std::string_view value) {
    constexpr std::string_view kBlank = " \t\r\n\f\v";
    const auto first = value.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return SwitchWord::Neither;
    value = value.substr(first, value.find_last_not_of(kBlank) - first + 1);
    for (std::string_view word : kSwitchOnWords) {
        if (ascii_iequals(value, word)) return SwitchWord::On;
    }
    for (std::string_view word : kSwitchOffWords) {
        if (ascii_iequals(value, word)) return SwitchWord::Off;
    }
    return SwitchWord::Neither;
}

}  // namespace vl::platform
