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
//         case platform::SwitchWord::Neither: return platform::switch_word_refusal("VAR", value);
//     }

#include <array>
#include <string>
#include <string_view>

#include "platform/ascii.h"
#include "platform/debug_quote.h"
#include "platform/utf8.h"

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

/// The refusal of a value that is neither: `invalid NAME value "x" (expected 1, true, ...)`, the value quoted and
/// escaped (bytes that are not UTF-8 shown as U+FFFD), the empty text as "".
inline std::string switch_word_refusal(std::string_view name, std::string_view value) {
    return "invalid " + std::string(name) + " value " + debug_quote(to_utf8_lossy(value)) + " (expected " +
           std::string(kSwitchWords) + ")";
}

}  // namespace vl::platform
