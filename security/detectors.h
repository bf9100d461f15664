#pragma once
// The structural detectors of the credential scanner. Each is one linear walk
// over the text and appends its findings in ascending offset order.

#include <cstdint>
#include <string_view>
#include <vector>

#include "security/scanner.h"

namespace vl::security::detect {

/// A finding before labels are attached: [offset, end) and its kind.
using RawFinding = FindingSpan;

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
/// - words of four digits one blank apart make a row, as long as it goes. The
///   row is cut into numbers by the shape of its words alone, and the Luhn
///   check then says which of those numbers are cards (it never picks the cut,
///   so a longer number gets no second try at another one):
///   - its last word, a word of six digits and a word of five (or of four with
///     no other group after it), one blank apart, are one number: 4-6-5 or
///     4-6-4;
///   - its other words are cut into cards of four groups from the first; the
///     last card also takes a word of three digits one blank after the row
///     when its 19 digits pass (4-4-4-4-3);
///   - one word more belongs to a short number (a word of one to six digits of
///     its own) one blank before the row, as the last group of the phone
///     number in "555 123 4567 4111 1111 1111 1111" does, or failing that to
///     one after it (the year of "4111 1111 1111 1111 2024 01 15"); two words
///     more belong one to each. None is given away when a word of one to six
///     digits glued to letters stands next to the row: the row goes on with
///     that code ("FR76 3000 6000 0112 3456 7890 189");
///   - the cards so cut are cards only when every one of them passes. When one
///     fails, or when the words cannot be cut so, the row is one longer number,
///     as an id of 20, 24 or 32 digits in groups of four is, and none of its
///     words is a card.
///   The words a number takes after the row (the group of three of a
///   4-4-4-4-3, the two of a 4-6-5 or 4-6-4) are no short number for the row
///   after them.
/// Inside a run, a digit or hyphen right before or after a number (no blank
/// between) makes it part of a longer word, which is neither. Every card is
/// read once (no more than 19 digits) and every row once besides, so the walk
/// is linear in the text's size. Findings cover the number alone, from its
/// first digit to its last.
void digit_runs(std::string_view text, FindingSpans& out);

/// E-mail addresses: local part of 1-64 bytes, domain with a dot, >= 3 bytes.
void email_addresses(std::string_view text, FindingSpans& out);

/// White-space separated tokens of 20-64 bytes with entropy above 4.5 bits.
void high_entropy_tokens(std::string_view text, FindingSpans& out);

/// Runs of 64 or more hexadecimal digits.
void hex_runs(std::string_view text, FindingSpans& out);

/// Runs of 20 or more base64 characters (+ - / _ included) with entropy above 4.5.
void base64_runs(std::string_view text, FindingSpans& out);

/// Runs of hex digits, hyphens and colons with a separator and >= 64 hex digits.
void separated_hex(std::string_view text, FindingSpans& out);

/// Storage-account keys: "AccountKey=" up to the end of its value's token.
void account_keys(std::string_view text, FindingSpans& out);

}  // namespace vl::security::detect
