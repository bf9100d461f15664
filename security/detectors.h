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
/// from the first to the last digit of a stretch of digits, blanks, non-breaking spaces (U+00A0), hyphens and dots
/// between digits, however long; what follows its last digit only separates it from the next words, so a number
/// followed by words or a full stop is found as it is at the end of the text. The run is read word by word (a
/// word ends at a blank or a non-breaking space), so the numbers before it (dates, order ids, phone numbers, any
/// number of them) never hide one:
/// - a word that reads ddd-dd-dddd is a social-security number;
/// - a word of 13 to 19 digits is a card number when its digits are one (below), and so is a word written in a
///   card's groups with one kind of joiner between them, hyphens or dots: 4-4-4-4, 4-4-4-4-3, and for American
///   Express (15 digits) 4-6-5 and 4-4-4-3, for Diners Club (14) 4-6-4 and 4-4-4-2. A number of 13 to 19 digits
///   joined to others by hyphens ("4111111111111111-1227", "2024-4111111111111111") is one too. A longer word of
///   digits is one longer number (a parcel's tracking number, an id), never a card;
/// - words of one to six digits one separator apart (a blank or a non-breaking space) make a row, as long as it
///   goes; the first part of hyphenated numbers after it ("4111 1111 1111 1111-0826") is its last group, and the
///   last part of hyphenated numbers before it ("2024-4111 1111 1111 1111") its first. A card in a row is looked
///   for at each of its groups of four, in the groupings above (the longest that is a card from that group), and
///   found when the groups of four beside it are its own or another number's, read so:
///   - before it, at most one group of four that is no other card's: one that ends another number (the last
///     group of "555 123 4567", of hyphenated numbers, any group after one that is not four digits), or one
///     alone at the start of the row (a terminal id, a year, an order number, an expiry: "Terminal 0042 4111 1111
///     1111 1111"). After such a lone group the card must have a prefix narrower than Maestro's and UATP's
///     blanket ones (below), which together take a quarter of all numbers of four digits;
///   - after it (when it ends with a group of four), another card, or at most one group of four that is no other
///     card's: one followed by a group that is not four digits (a CVV, the month of MM/YY, the rest of a date:
///     "0826 123", "5798 12/30") or another card, the first part of hyphenated numbers, or, alone at the end of
///     the row, an expiry MMYY or a year (19YY, 20YY).
///   So a card beside its expiry and CVV, a terminal id, a year, an order number or other cards is found, and so
///   are three cards followed by an expiry; in a list of numbers of four digits (process ids), four of them are
///   a card only beside one lone number before them, an expiry's or a year's shape after them, or another card.
///   Findings of one row may overlap (a card's last groups and the group after it may pass as another); the scan
///   merges them;
/// - unless the row is one number written in groups of four with a last group of one or two digits, 21 digits or
///   more ("9400 0967 9290 8100 3390 75", a parcel's tracking number): its last group is no card's expiry or CVV,
///   so none of its runs is a card, unless that group ends one (a Diners Club number in groups of four) or is the
///   month of an expiry written MM/YY ("5798 12/30");
/// - and unless the number is an IBAN: right after two capital letters (its country), a solid word or a row of a
///   group of two digits then groups of four ("DK5000400440116243", "FR76 3000 6000 0112 3456 7890 189"), up to
///   where its check digits say it ends, or else as long as that country's IBANs are. Nothing in it is a card.
/// A number is a card only where a network could have issued it: its first digits are a prefix a card network
/// publishes and its length one that network issues (Visa 4: 13, 16 or 19 digits; Mastercard 51-55 and
/// 2221-2720: 16; American Express 34 and 37: 15; Discover 6011, 644-649 and 65, JCB 3528-3589, UnionPay 62 and
/// Mir 2200-2204: 16 to 19; Diners Club 300-305, 3095, 36, 38 and 39: 14 to 19; Maestro 5018, 5020, 5038, 5893,
/// 6304, 6759 and 6761-6763, and its blanket ranges 50 and 56-69: 13 to 19; UATP 1 (a blanket range): 15; Elo,
/// Dankort 5019, RuPay 508, 60, 81 and 82, BORICA 2205, Troy 9792, Humo 9860 and Uzcard 8600 and 5614: 16; Verve:
/// 16, 18 or 19), and its digits pass the Luhn check. One number in ten passes that check by chance, so a year, a
/// bin or a tracking number is no card for it alone.
/// Inside a run, a digit or hyphen right before or after a number (no blank between) makes it part of a longer
/// word, which is neither (but for the hyphenated numbers above). Each word and group is read a fixed number of
/// times, and each start of a card looks at 19 digits and the ten groups after it at most, so the walk is linear
/// in the text's size. Findings cover the number alone, from its first digit to its last.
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
