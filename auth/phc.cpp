/*
 * Checks the shape of an Argon2 PHC string before libargon2 sees it. Small helpers each move a
 * string_view past what they read, and leave it untouched when they fail. parse_phc reads, in a
 * fixed order, the variant, an optional version, then m, t and p, then the salt and hash.
 * argon2_verify_phc runs the costly hash only for a string that passes this parse, so the cost
 * bounds hold before any work starts.
 */
#include "auth/phc.h"

#include <argon2.h>

#include <charconv>
#include <string>

namespace vl::auth {
namespace {

/// Consumes `prefix` from the front of `text`.
bool eat(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

/// Consumes a decimal number without sign or leading zeros (a lone "0" is allowed).
std::optional<std::uint32_t> eat_number(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    // n == 0 means no digit was found. The second test refuses leading zeros, so "019" fails while
    // "0" passes.
    if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    // from_chars reports out of range for a value above the uint32 maximum, such as "4294967296",
    // so overflow also gives nullopt.
    auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
    if (ec != std::errc{} || end != text.data() + n) return std::nullopt;
    text.remove_prefix(n);
    return value;
}

bool is_b64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/// Non-empty unpadded standard base64 whose length is possible (not 1 mod 4).
bool is_b64_field(std::string_view text) {
    // A length that is 1 mod 4 cannot decode, because one leftover character carries only 6 bits.
    // For example, a 5-character field fails.
    if (text.empty() || text.size() % 4 == 1) return false;
    for (char c : text) {
        if (!is_b64_char(c)) return false;
    }
    return true;
}

std::optional<PhcParams::Variant> eat_variant(std::string_view& text) {
    // Longest name first: "argon2id" also starts with "argon2i".
    if (eat(text, "$argon2id")) return PhcParams::Variant::Argon2id;
    if (eat(text, "$argon2i")) return PhcParams::Variant::Argon2i;
    if (eat(text, "$argon2d")) return PhcParams::Variant::Argon2d;
    return std::nullopt;
}

argon2_type to_argon2_type(PhcParams::Variant v) {
    switch (v) {
        case PhcParams::Variant::Argon2d: return Argon2_d;
        case PhcParams::Variant::Argon2i: return Argon2_i;
        case PhcParams::Variant::Argon2id: return Argon2_id;
    }
    // Reached only for a value outside the three enumerators.
    return Argon2_id;
}

}  // namespace

std::optional<PhcParams> parse_phc(std::string_view text) {
    PhcParams params;
    auto variant = eat_variant(text);
    if (!variant) return std::nullopt;
    params.variant = *variant;
    if (eat(text, "$v=")) {
        auto version = eat_number(text);
        // Only 16 or 19 are accepted. If there is no "$v=", the default version set in PhcParams
        // stays.
        if (!version || (*version != ARGON2_VERSION_10 && *version != ARGON2_VERSION_13)) return std::nullopt;
        params.version = *version;
    }
    std::optional<std::uint32_t> m, t, p;
    // The short-circuit chain fills m, t and p in order. The order is fixed, so "t=2,m=19456"
    // fails at the first separator.
    if (!eat(text, "$m=") || !(m = eat_number(text)) || !eat(text, ",t=") || !(t = eat_number(text)) ||
        !eat(text, ",p=") || !(p = eat_number(text)) || !eat(text, "$")) {
        return std::nullopt;
    }
    if (*m == 0 || *m > kMaxArgon2MemoryKib || *t == 0 || *t > kMaxArgon2Iterations || *p == 0 ||
        *p > kMaxArgon2Lanes) {
        return std::nullopt;
    }
    params.memory_kib = *m;
    params.iterations = *t;
    params.lanes = *p;
    // The salt runs up to the next '$' and the hash is all the rest. Since '$' is not a base64
    // character, a third '$' makes the hash field fail.
    const auto dollar = text.find('$');
    if (dollar == std::string_view::npos || !is_b64_field(text.substr(0, dollar)) ||
        !is_b64_field(text.substr(dollar + 1))) {
        return std::nullopt;
    }
    return params;
}

bool argon2_verify_phc(std::string_view encoded, std::string_view password) {
    auto params = parse_phc(encoded);
    if (!params) return false;
    // The copy gives the C API the NUL-terminated string it needs.
    const std::string terminated(encoded);
    return argon2_verify(terminated.c_str(), password.data(), password.size(), to_argon2_type(params->variant)) ==
           ARGON2_OK;
}

}  // namespace vl::auth
