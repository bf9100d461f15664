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

/// Social-security numbers (ddd-dd-dddd) and card numbers, wherever they stand among other numbers. A run goes
/// from the first to the last digit of a stretch of digits, blanks and hyphens, however long; the blanks and
/// hyphens after its last digit are not part of it, so a number followed by words is found as it is at the end
/// of the text. Each blank-separated word of a run is looked at in turn, so the numbers before it (dates, order
/// ids, phone numbers, any number of them) never hide one:
/// - a word that reads ddd-dd-dddd is a social-security number;
/// - a word of 13 to 19 digits, or of digits grouped by single hyphens as 4-4-4-4, 4-4-4-4-3, 4-6-5 or 4-6-4,
///   is a card number when its digits are one (below). A longer word of digits is one longer number (a parcel's
///   tracking number, an id), never a card, even where 13 to 19 of its digits would pass for one;
/// - words of one to six digits one blank apart make a row, as long as it goes. Every run of consecutive words
///   of the row grouped as 4-4-4-4-3, 4-4-4-4, 4-6-5 or 4-6-4 is tried, from each word of four digits (the
///   longest that is a card from that word is reported), so a card beside an expiry, a terminal id, a year, an
///   order number or another card is found, and three cards followed by an expiry are three cards. Findings
///   of one row may overlap; the scan merges them;
/// - unless the row is one number written in groups of four, longer than any card: groups of four then a
///   shorter last one, 20 characters or more ("9400 0967 9290 8100 3390 75", a parcel's tracking number), or
///   groups of four after a code's first group glued to its letters ("FR76 3000 6000 0112 3456 7890 189", an
///   account number). Its groups are digits of that number, and none of its runs is a card.
/// A number is a card only where a network could have issued it: its first digits are an issuer prefix a card
/// network publishes and its length one that network issues (Visa 4: 13, 16 or 19 digits; Mastercard 51-55 and
/// 2221-2720: 16; American Express 34 and 37: 15; Discover 6011, 644-649 and 65, JCB 3528-3589 and UnionPay 62:
/// 16 to 19; Diners Club 300-305, 36 and 38: 14 to 19; Maestro 5018, 5020, 5038, 5893, 6304, 6759 and
/// 6761-6763: 13 to 19; Mir 2200-2204: 16 to 19; RuPay 508, 60, 81 and 82: 16), and its digits pass the Luhn
/// check. One number in ten passes that check by chance, so a year, a bin or a tracking number is no
/// card for it alone.
/// Inside a run, a digit or hyphen right before or after a number (no blank between) makes it part of a longer
/// word, which is neither. Each word and group is read once, and each start of a card looks at 19 digits at
/// most, so the walk is linear in the text's size. Findings cover the number alone, from its first digit to
/// its last.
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
