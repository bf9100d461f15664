/*
 * Converts agent ids between their 16 bytes and text. parse_uuid strips a "urn:uuid:" prefix or a
 * pair of braces, picks the plain or hyphenated layout by length, and leaves the digit work to
 * read_digits; parse_hex32 accepts only the bare 32-digit layout.
 */
#include "core/identity.h"

#include <span>

#include "platform/hex.h"
#include "platform/uuid.h"

namespace vl::core {
namespace {

// Reads 32 hex digits, skipping hyphens at the positions of the 8-4-4-4-12 form when `hyphenated`.
std::optional<ZezuzId> read_digits(std::string_view text, bool hyphenated, std::string* error) {
    ZezuzId id;
    std::size_t digit = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Positions count in the 36-character text, so 8, 13, 18 and 23 are the hyphens; because
        // callers check the length first, exactly 32 digit slots remain.
        const bool hyphen_slot = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen_slot) {
            if (text[i] != '-') {
                if (error) *error = "invalid group separator at position " + std::to_string(i) + ", expected '-'";
                return std::nullopt;
            }
            continue;
        }
        const int v = platform::hex_digit_value(text[i]);
        if (v < 0) {
            if (error) *error = "invalid character at position " + std::to_string(i) + ", expected a hex digit";
            return std::nullopt;
        }
        // An even digit overwrites the byte with its high nibble, and the odd one ORs in the low
        // nibble: "a7" gives 0xA0, then 0xA7.
        id.bytes[digit / 2] = static_cast<std::uint8_t>((digit % 2 == 0) ? (v << 4) : (id.bytes[digit / 2] | v));
        ++digit;
    }
    return id;
}

}  // namespace

std::string to_uuid_string(const ZezuzId& id) { return id.to_string(); }

std::optional<ZezuzId> parse_uuid(std::string_view text, std::string* error) {
    constexpr std::string_view urn = "urn:uuid:";
    std::string_view body = text;
    if (body.starts_with(urn)) {
        body.remove_prefix(urn.size());
        if (body.size() == 36) return read_digits(body, true, error);
        if (error) *error = "invalid length: expected the 36-character hyphenated form after \"urn:uuid:\"";
        return std::nullopt;
    }
    // A matched pair of braces is dropped before the length test, so a 38-character braced form
    // reaches the hyphenated path.
    if (body.size() >= 2 && body.front() == '{' && body.back() == '}') {
        body = body.substr(1, body.size() - 2);
    }
    if (body.size() == 32) return read_digits(body, false, error);
    if (body.size() == 36) return read_digits(body, true, error);
    if (error) {
        *error = "invalid length: expected 32 hex digits or the 36-character hyphenated form, found " +
                 std::to_string(body.size()) + " characters";
    }
    return std::nullopt;
}

std::string to_hex32(const ZezuzId& id) { return platform::hex_encode(std::span<const std::uint8_t>(id.bytes)); }

std::optional<ZezuzId> parse_hex32(std::string_view text) {
    if (text.size() != 32) return std::nullopt;
    return read_digits(text, false, nullptr);
}

}  // namespace vl::core
