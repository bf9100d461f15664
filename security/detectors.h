#pragma once
// The structural detectors of the credential scanner. Each is one linear walk
// over the text and appends its findings in ascending offset order.

#include <cstdint>
#include <string_view>
#include <vector>

#include "security/scanner.h"

namespace vl::security::detect {

/// A finding before labels are attached: [offset, end) and its kind.
struct RawFinding {
    std::uint64_t offset;
    std::uint64_t end;
    CredentialKind kind;
};

/// Social-security numbers (ddd-dd-dddd) and Luhn-valid card numbers. A run
/// starts at a digit and takes the digits, blanks and hyphens after it, at
/// most 24 bytes; the blanks and hyphens after its last digit are not part of
/// it (they only separate it from what follows), so a number followed by words
/// is found as it is at the end of the text. Every blank-separated word of a
/// run that reads ddd-dd-dddd is a social-security number (a number before or
/// after it in the same run does not hide it; a word cut by the 24-byte limit
/// is not one); a run without such a word whose 13 to 19 digits pass the Luhn
/// check is a card number. A digit right before or after a number makes it
/// part of a longer string, which is neither.
void digit_runs(std::string_view text, std::vector<RawFinding>& out);

/// E-mail addresses: local part of 1-64 bytes, domain with a dot, >= 3 bytes.
void email_addresses(std::string_view text, std::vector<RawFinding>& out);

/// White-space separated tokens of 20-64 bytes with entropy above 4.5 bits.
void high_entropy_tokens(std::string_view text, std::vector<RawFinding>& out);

/// Runs of 64 or more hexadecimal digits.
void hex_runs(std::string_view text, std::vector<RawFinding>& out);

/// Runs of 20 or more base64 characters (+ - / _ included) with entropy above 4.5.
void base64_runs(std::string_view text, std::vector<RawFinding>& out);

/// Runs of hex digits, hyphens and colons with a separator and >= 64 hex digits.
void separated_hex(std::string_view text, std::vector<RawFinding>& out);

/// Storage-account keys: "AccountKey=" up to the end of its value's token.
void account_keys(std::string_view text, std::vector<RawFinding>& out);

}  // namespace vl::security::detect
