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

/// Social-security numbers (ddd-dd-dddd) and Luhn-valid card numbers, wherever
/// they stand among other numbers. A run goes from the first to the last digit
/// of a stretch of digits, blanks and hyphens, however long; the blanks and
/// hyphens after its last digit are not part of it, so a number followed by
/// words is found as it is at the end of the text. Each blank-separated word
/// of a run is looked at in turn, so the numbers before it (dates, order ids,
/// phone numbers, any number of them) never hide one:
/// - a word that reads ddd-dd-dddd is a social-security number;
/// - a word of 13 to 19 digits, or of digits grouped by single hyphens as
///   4-4-4-4, 4-4-4-4-3, 4-6-5 or 4-6-4, is a card number when its digits pass
///   the Luhn check;
/// - words of digits one blank apart grouped the same way are a card number
///   when their digits pass the Luhn check (the longer grouping first) and no
///   word of four digits stands one blank before or after them: with it they
///   read as one longer number, such as an id of 20 digits in groups of four.
/// Inside a run, a digit or hyphen right before or after a number (no blank
/// between) makes it part of a longer word, which is neither. Every start looks
/// at no more than 19 digits, so the walk is linear in the text's size.
/// Findings cover the number alone, from its first digit to its last.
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
