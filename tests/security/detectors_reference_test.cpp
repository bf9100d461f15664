// The detectors skip most of the text; these tests compare them with plain
// byte-by-byte walks written straight from their definitions.

#include "security/detectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>

#include "security/entropy.h"
#include "security/text_classes.h"

namespace vl::security::detect {
namespace {

using Findings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Reduces the detectors' findings to (offset, end) pairs so they compare directly, with ==,
// against the reference walks' Findings.
Findings spans(const FindingSpans& raw) {
    Findings out;
    for (const auto& f : raw) out.emplace_back(f.offset, f.end);
    return out;
}

// Casts to unsigned char before the ctype call, because a byte of 0x80 or more held in a plain
// char may be negative, and a negative argument to isxdigit is undefined.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Accepts both alphabets: '+' and '/' of standard base64, and '-' and '_' of the URL-safe form.
// '=' is not accepted, so padding ends a run.
bool is_b64(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '/' || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Finds each maximal run of characters that `in` accepts and keeps it when it has at least min_len
// of them and, with `entropy`, a Shannon entropy above 4.5. For example, with is_hex and 64, a
// 70-character hex run at offset i yields the single pair (i, i + 70).
Findings runs(std::string_view t, bool (*in)(char), std::size_t min_len, bool entropy) {
    Findings out;
    for (std::size_t i = 0; i < t.size();) {
        if (!in(t[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < t.size() && in(t[j])) ++j;
        if (j - i >= min_len && (!entropy || shannon_entropy(t.substr(i, j - i)) > 4.5)) out.emplace_back(i, j);
        // Jumping to j, the first byte past the run, keeps runs from overlapping, and each byte is
        // tested at most twice.
        i = j;
    }
    return out;
}

// Runs of hex digits, '-' and ':' count only when they hold at least one separator and at least 64
// hex digits. The span is trimmed to the first and last hex digit, so "-ab:...:ef-" reports from
// 'a' through 'f'. Runs with no separator are left to the plain hex walk.
Findings ref_separated_hex(std::string_view t) {
    Findings out;
    auto in = [](char c) { return is_hex(c) || c == '-' || c == ':'; };
    for (std::size_t i = 0; i < t.size();) {
        if (!in(t[i])) {
            ++i;
            continue;
        }
        std::size_t j = i, count = 0, first = 0, last = 0;
        bool sep = false;
        for (; j < t.size() && in(t[j]); ++j) {
            if (is_hex(t[j])) {
                if (count++ == 0) first = j;
                last = j;
            } else {
                sep = true;
            }
        }
        if (sep && count >= 64) out.emplace_back(first, last + 1);
        i = j;
    }
    return out;
}

// Keeps only the digits of [begin, end), dropping the blanks, hyphens, dots and other bytes
// between groups, so every check below sees the bare number.
std::string digits_of(std::string_view t, std::size_t begin, std::size_t end) {
    std::string digits;
    for (std::size_t i = begin; i < end; ++i) {
        if (is_digit(t[i])) digits += t[i];
    }
    return digits;
}

// Luhn check over the digits counted from the right: each digit at an odd position k is doubled,
// and 9 is taken off when the result passes 9. For "4111111111111111", the eight even-position
// ones give 8, seven doubled ones give 14 and the doubled 4 gives 8, for a total of 30, which
// passes.
bool luhn(std::string_view t, std::size_t begin, std::size_t end) {
    const std::string digits = digits_of(t, begin, end);
    int sum = 0;
    for (std::size_t k = 0; k < digits.size(); ++k) {
        int d = digits[digits.size() - 1 - k] - '0';
        if (k % 2 == 1) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return sum % 10 == 0;
}

// The networks' prefixes and lengths, as the contract of digit_runs lists them. `narrow` leaves out the blanket
// ranges (Maestro's 50 and 56-69, UATP's 1); `network` asks for American Express ("amex") or Diners Club
// ("diners") alone.
struct Network {
    // Matched against card()'s `network` argument. Two entries share the name "maestro", so asking
    // for it by name would cover both.
    std::string name;
    std::vector<std::string> prefixes;  // "low-high" over as many digits as they have, or one prefix
    // The digit counts this entry issues; a number of any other count skips the entry.
    std::vector<std::size_t> lengths;
    // Marks the ranges that card() passes over when `narrow` is set.
    bool blanket = false;
};
// Built once, as a function-local static, and returned by reference.
const std::vector<Network>& networks() {
    static const std::vector<Network> all = {
        {"visa", {"4"}, {13, 16, 19}},
        {"mastercard", {"51-55", "2221-2720"}, {16}},
        {"amex", {"34", "37"}, {15}},
        {"discover", {"6011", "644-649", "65"}, {16, 17, 18, 19}},
        {"jcb", {"3528-3589"}, {16, 17, 18, 19}},
        {"diners", {"300-305", "3095", "36", "38", "39"}, {14, 15, 16, 17, 18, 19}},
        {"unionpay", {"62"}, {16, 17, 18, 19}},
        {"mir", {"2200-2204"}, {16, 17, 18, 19}},
        {"maestro", {"5018", "5020", "5038", "5893", "6304", "6759", "6761-6763"}, {13, 14, 15, 16, 17, 18, 19}},
        {"maestro", {"50", "56-69"}, {13, 14, 15, 16, 17, 18, 19}, true},
        {"uatp", {"1"}, {15}, true},
        {"16 only",
         {"5019", "5041", "5066-5067", "5090-5099", "6362-6363", "508", "60", "81", "82", "2205", "9792", "9860",
          "8600", "5614"},
         {16}},
        {"verve", {"5060-5061", "5078-5079"}, {16, 18, 19}},
    };
    return all;
}

// Counts the digits of [begin, end) without their separators and looks for an entry that issues
// that length and one of whose prefixes matches. The first match settles the result, which is then
// just the Luhn check of those digits.
bool card(std::string_view t, std::size_t begin, std::size_t end, bool narrow = false,
          const std::string& network = "") {
    const std::string digits = digits_of(t, begin, end);
    for (const Network& n : networks()) {
        if ((narrow && n.blanket) || (!network.empty() && n.name != network)) continue;
        if (std::find(n.lengths.begin(), n.lengths.end(), digits.size()) == n.lengths.end()) continue;
        for (const std::string& p : n.prefixes) {
            const std::size_t dash = p.find('-');
            const std::string low = p.substr(0, dash);
            const std::string high = dash == std::string::npos ? low : p.substr(dash + 1);
            const std::string head = digits.substr(0, low.size());
            // Compares strings of equal width, whose lexicographic order is numeric order. For
            // digits starting "2300" under "2221-2720", head is "2300", and "2221" <= "2300" <=
            // "2720" holds.
            if (head >= low && head <= high) return luhn(t, begin, end);
        }
    }
    return false;
}

// A card's groupings, as digit counts, and the network they belong to ("" for any).
const std::vector<std::pair<std::vector<std::size_t>, std::string>>& groupings() {
    // The row walk below takes the first grouping that fits, so the 19-digit 4-4-4-4-3 grouping is
    // tried before 4-4-4-4.
    static const std::vector<std::pair<std::vector<std::size_t>, std::string>> all = {
        {{4, 4, 4, 4, 3}, ""}, {{4, 4, 4, 4}, ""},     {{4, 6, 5}, "amex"},
        {{4, 6, 4}, "diners"}, {{4, 4, 4, 3}, "amex"}, {{4, 4, 4, 2}, "diners"}};
    return all;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_capital(char c) { return c >= 'A' && c <= 'Z'; }

// The parts of a word split at `joiner`, as digit strings' [begin, end); empty when another character is in it.
std::vector<std::pair<std::size_t, std::size_t>> parts(std::string_view t, std::size_t begin, std::size_t end,
                                                       char joiner) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t from = begin;
    // The loop runs through i == end so that the last part is closed. "123-45-6789" gives [0,3),
    // [4,6) and [7,11), while "12-" gives a final empty part that callers reject by its width.
    for (std::size_t i = begin; i <= end; ++i) {
        if (i == end || t[i] == joiner) {
            out.emplace_back(from, i);
            from = i + 1;
        } else if (!is_digit(t[i])) {
            return {};
        }
    }
    return out;
}

// True only when there are exactly as many parts as widths and each part is exactly as long as its
// width. The empty list, returned for a word with another character, never matches.
bool widths_are(const std::vector<std::pair<std::size_t, std::size_t>>& p, const std::vector<std::size_t>& widths) {
    if (p.size() != widths.size()) return false;
    for (std::size_t k = 0; k < p.size(); ++k) {
        if (p[k].second - p[k].first != widths[k]) return false;
    }
    return true;
}

// The length of a country's IBANs, from the IBAN registry; 0 for two letters that are no such country.
std::size_t iban_length(const std::string& letters) {
    static const std::map<std::string, std::size_t> lengths = {
        {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22}, {"BH", 22},
        {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24}, {"DE", 22}, {"DJ", 27},
        {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18}, {"FK", 18}, {"FO", 18}, {"FR", 27},
        {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27}, {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22},
        {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32},
        {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21}, {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19},
        {"MN", 20}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24},
        {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24}, {"SC", 31},
        {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25}, {"SV", 28}, {"TL", 23},
        {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"YE", 30}};
    const auto it = lengths.find(letters);
    return it == lengths.end() ? 0 : it->second;
}

// Mod-97 check: the digits after the two check digits come first, then the letters as 10 to 35,
// then the check digits. The decimal string is reduced one digit at a time, which keeps rest below
// 970 and so needs no big integer. Only a valid code leaves 1.
bool iban(const std::string& letters, const std::string& digits) {
    if (digits.size() < 13 || digits.size() > 32) return false;
    std::string moved = digits.substr(2);
    for (char c : letters) moved += std::to_string(c - 'A' + 10);
    moved += digits.substr(0, 2);
    unsigned rest = 0;
    for (char c : moved) rest = (rest * 10 + static_cast<unsigned>(c - '0')) % 97;
    return rest == 1;
}

// Walks maximal runs of digits, blanks, hyphens, dots and the bytes of a non-breaking space. Each
// run is cut into pieces, each piece into words, and an IBAN at a piece's start is skipped. The
// walk then reports SSN-shaped words, solid and grouped cards, and cards across rows of short
// words.
Findings ref_digit_runs(std::string_view t) {
    auto in_run = [](unsigned char c) {
        // Each byte of the non-breaking space is accepted alone, so a stray one stays inside the
        // run and is cut below instead of ending it.
        return is_digit(static_cast<char>(c)) || c == ' ' || c == '-' || c == '.' || c == 0xC2 || c == 0xA0;
    };
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    Findings out;
    for (std::size_t i = 0; i < t.size();) {
        if (!in_run(u(i))) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < t.size() && in_run(u(j))) ++j;
        // Pieces: cut at a dot not between two digits and at a lone byte of a non-breaking space.
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        std::size_t from = i;
        for (std::size_t k = i; k <= j; ++k) {
            bool cut = k == j;
            // A dot stays inside a piece only between two digits. At the run's edge, or beside a
            // blank or hyphen, it cuts, so the full stop in "5100. Thanks" ends the piece.
            if (!cut && t[k] == '.') cut = k == i || k + 1 == j || !is_digit(t[k - 1]) || !is_digit(t[k + 1]);
            // Only the exact pair 0xC2 0xA0 joins words: a 0xC2 with no 0xA0 after it, or a 0xA0
            // with no 0xC2 before it, cuts the piece.
            if (!cut && u(k) == 0xC2) cut = k + 1 == j || u(k + 1) != 0xA0;
            if (!cut && u(k) == 0xA0) cut = k == i || u(k - 1) != 0xC2;
            if (cut) {
                pieces.emplace_back(from, k);
                from = k + 1;
            }
        }
        i = j;
        for (auto [begin, end] : pieces) {
            while (begin < end && !is_digit(t[begin])) ++begin;
            while (end > begin && !is_digit(t[end - 1])) --end;
            // After the separators at both ends are trimmed, a piece with no digits left holds
            // nothing to report.
            if (begin == end) continue;
            // Words, each with the number of separators before it (blanks and non-breaking spaces).
            struct Word {
                std::size_t begin, end, separators;
            };
            std::vector<Word> words;
            std::size_t separators = 0;
            for (std::size_t w = begin; w < end;) {
                if (t[w] == ' ' || (u(w) == 0xC2 && u(w + 1) == 0xA0)) {
                    w += t[w] == ' ' ? 1 : 2;
                    // Counts blanks and non-breaking spaces before the next word. In "2024  4111"
                    // the second word gets 2, which keeps it out of a row with 2024.
                    ++separators;
                    continue;
                }
                std::size_t e = w;
                while (e < end && t[e] != ' ' && !(u(e) == 0xC2 && e + 1 < end && u(e + 1) == 0xA0)) ++e;
                words.push_back({w, e, separators});
                separators = 0;
                w = e;
            }
            auto solid = [&](const Word& w) { return std::all_of(t.begin() + w.begin, t.begin() + w.end, is_digit); };
            // A short solid word of one to six digits: the unit that rows of groups are built
            // from.
            auto group = [&](const Word& w) { return solid(w) && w.end - w.begin <= 6; };
            // Hyphenated numbers of one to six digits a part, no SSN, not in a card's groups.
            auto hyphenated = [&](const Word& w) {
                const auto p = parts(t, w.begin, w.end, '-');
                if (p.size() < 2) return false;
                for (auto [b, e] : p) {
                    if (e == b || e - b > 6) return false;
                }
                // A 3-2-4 word is SSN-shaped and is reported on its own below, so it never joins a
                // row.
                if (widths_are(p, {3, 2, 4})) return false;
                for (const auto& g : groupings()) {
                    if (widths_are(p, g.first)) return false;
                }
                return true;
            };
            // An IBAN at the piece's start: its words [0, n), solid or printed in groups (the check digits, then
            // groups of four up to a shorter one), up to where its check digits or its country's length say it ends.
            std::size_t iban_words = 0;
            // An IBAN is looked for only when exactly two capitals stand right before the piece,
            // with no third letter before them, and the piece's first word is solid.
            if (begin >= 2 && is_capital(t[begin - 1]) && is_capital(t[begin - 2]) &&
                !(begin >= 3 && is_letter(t[begin - 3])) && !words.empty() && words[0].begin == begin &&
                solid(words[0])) {
                const std::string letters(t.substr(begin - 2, 2));
                const std::size_t first = words[0].end - words[0].begin;
                std::string digits;
                std::size_t checked = 0, shaped = 0;
                // The walk runs only when the first word is longer than six digits (a solid IBAN,
                // which the break stops after one word) or is exactly two (check digits followed
                // by groups of at most four).
                for (std::size_t w = 0; w < words.size() && (first > 6 || first == 2); ++w) {
                    const std::size_t width = words[w].end - words[w].begin;
                    if (w > 0 && (first > 6 || words[w].separators != 1 || !group(words[w]) || width > 4)) break;
                    digits += t.substr(words[w].begin, width);
                    if (digits.size() > 32) break;
                    if (iban(letters, digits)) checked = w + 1;
                    // `checked` keeps the last word count at which the mod-97 check passes, and
                    // `shaped` the count at which the length fits the country. For "DK50 0040 0440
                    // 1162 43", the digits reach 16 at the fifth word, 16 + 2 = 18 is Denmark's
                    // length, and the short last group ends the walk.
                    if (iban_length(letters) == digits.size() + 2) shaped = w + 1;
                    if (w > 0 && width < 4) break;
                }
                // The words before iban_words are skipped, so no card is read inside an IBAN.
                // Letters of no country get 0 from iban_length and so never set `shaped`.
                iban_words = checked != 0 ? checked : shaped;
            }
            for (std::size_t w = iban_words; w < words.size(); ++w) {
                const Word& word = words[w];
                const std::size_t size = word.end - word.begin;
                const auto hyphen_parts = parts(t, word.begin, word.end, '-');
                const auto dot_parts = parts(t, word.begin, word.end, '.');
                // A 3-2-4 hyphenated word is reported whole and read no further.
                if (size == 11 && widths_are(hyphen_parts, {3, 2, 4})) {
                    out.emplace_back(word.begin, word.end);
                    continue;
                }
                if (!solid(word)) {
                    // A word joined by hyphens or dots is a card when its parts have a grouping's
                    // widths and its digits are a card of that grouping's network. A word with
                    // both joiners yields no parts either way and so is never a card.
                    for (const auto& p : {hyphen_parts, dot_parts}) {
                        for (const auto& [widths, network] : groupings()) {
                            if (widths_are(p, widths) && card(t, word.begin, word.end, false, network)) {
                                out.emplace_back(word.begin, word.end);
                            }
                        }
                    }
                    bool grouped = false;
                    for (const auto& p : {hyphen_parts, dot_parts}) {
                        for (const auto& g : groupings()) grouped = grouped || widths_are(p, g.first);
                    }
                    if (!grouped) {  // numbers joined by hyphens
                        for (auto [b, e] : hyphen_parts) {
                            // Without a card grouping, each hyphen part of 13 to 19 digits is
                            // tested alone. In "2024-4111111111111111" this reports the second
                            // part.
                            if (e - b >= 13 && e - b <= 19 && card(t, b, e)) out.emplace_back(b, e);
                        }
                    }
                    if (!hyphenated(word)) continue;
                }
                // A word that is neither a short group nor hyphenated numbers can only be a solid
                // card of 13 to 19 digits, and cannot start a row.
                if (!group(word) && !hyphenated(word)) {
                    if (solid(word) && size >= 13 && size <= 19 && card(t, word.begin, word.end)) {
                        out.emplace_back(word.begin, word.end);
                    }
                    continue;
                }
                // A row: from this word's group (all of it, or the last part of hyphenated numbers) through the
                // words of one to six digits one separator apart, to the first part of hyphenated numbers.
                struct G {
                    std::size_t begin, end;
                };
                std::vector<G> row;
                const bool first_joined = hyphenated(word);
                // Of hyphenated numbers, only the last part joins the row: "555-123-4567"
                // contributes "4567".
                row.push_back({first_joined ? hyphen_parts.back().first : word.begin, word.end});
                bool last_joined = false;
                std::size_t last = w;
                // The row grows only across single separators, so two blanks end it.
                while (last + 1 < words.size() && words[last + 1].separators == 1) {
                    if (group(words[last + 1])) {
                        row.push_back({words[last + 1].begin, words[last + 1].end});
                        ++last;
                    } else if (hyphenated(words[last + 1])) {
                        row.push_back({words[last + 1].begin,
                                       parts(t, words[last + 1].begin, words[last + 1].end, '-').front().second});
                        // Hyphenated numbers after the row give it their first part and end it;
                        // last_joined records this for the expiry and tracking rules.
                        last_joined = true;
                        ++last;
                        break;
                    } else {
                        break;
                    }
                }
                // A single group holds no card in groups.
                if (row.size() < 2) continue;
                const std::size_t m = row.size();
                auto width = [&](std::size_t k) { return row[k].end - row[k].begin; };
                auto fits = [&](std::size_t k, const std::vector<std::size_t>& widths) {
                    if (k + widths.size() > m) return false;
                    for (std::size_t x = 0; x < widths.size(); ++x) {
                        if (width(k + x) != widths[x]) return false;
                    }
                    return true;
                };
                auto card_from = [&](std::size_t k, std::size_t grouping, bool narrow) {
                    const auto& [widths, network] = groupings()[grouping];
                    // Requires the grouping's widths to start at group k, and the digits from
                    // row[k] through the grouping's last group to be a card of its network.
                    // `narrow` drops the blanket ranges.
                    return fits(k, widths) && card(t, row[k].begin, row[k + widths.size() - 1].end, narrow, network);
                };
                auto card_at = [&](std::size_t k) {
                    for (std::size_t g = 0; g < groupings().size(); ++g) {
                        if (card_from(k, g, false)) return true;
                    }
                    return false;
                };
                Findings cards;
                std::size_t covered = 0;  // groups before this one are in reported cards when they end past it
                for (std::size_t k = 0; k < m; ++k) {
                    if (width(k) != 4) continue;
                    bool narrow = false;
                    // When the group before is also an unclaimed four, the start is ambiguous. It
                    // is owned if that group ends hyphenated numbers, follows a group of another
                    // width, or follows a reported card; for "555 123 4567 4111…", k = 3 is owned.
                    // A lone four before, such as a terminal id, allows only narrow prefixes. Two
                    // unclaimed fours before mean no card starts here.
                    if (k > 0 && width(k - 1) == 4 && k - 1 >= covered) {
                        const bool owned =
                            (k == 1 && first_joined) || (k >= 2 && (width(k - 2) != 4 || k - 2 < covered));
                        if (!owned && k >= 2) continue;
                        narrow = !owned;
                    }
                    for (std::size_t g = 0; g < groupings().size(); ++g) {
                        if (!card_from(k, g, narrow)) continue;
                        const std::size_t e = k + groupings()[g].first.size();
                        // The card stands when the row ends at e, when what follows is not two
                        // groups of four, or when another card starts right after it.
                        bool after = e >= m || width(e - 1) != 4 || width(e) != 4 || card_at(e);
                        if (!after && e + 1 >= m) {
                            const int high = (t[row[e].begin] - '0') * 10 + (t[row[e].begin + 1] - '0');
                            // A single four ending the row is let through as an expiry or a year
                            // when its first two digits are 01 to 12, 19 or 20, or when the row
                            // ended on hyphenated numbers. "1227" passes, while "1327" and "2124"
                            // do not.
                            after = last_joined || (high >= 1 && high <= 12) || high == 19 || high == 20;
                        } else if (!after) {
                            // With more groups after, the card stands when the group after next is
                            // not a four or a card starts there, as with "0826 123" after a card.
                            after = width(e + 1) != 4 || card_at(e + 1);
                        }
                        if (!after) continue;
                        cards.emplace_back(row[k].begin, row[e - 1].end);
                        // Moving `covered` to the card's end lets the next groups start cards of
                        // their own, and the break keeps the first grouping that fits.
                        covered = std::max(covered, e);
                        break;
                    }
                }
                // One number in groups of four with a last group of one or two digits.
                bool fours = true;
                // Every group but the last is four digits wide.
                for (std::size_t k = 0; k + 1 < m; ++k) fours = fours && width(k) == 4;
                bool month_year = false;
                if (width(m - 1) == 2 && row[m - 1].end == end && end < t.size() && t[end] == '/') {
                    std::size_t y = end + 1;
                    while (y < t.size() && is_digit(t[y])) ++y;
                    const int month = (t[row[m - 1].begin] - '0') * 10 + (t[row[m - 1].begin + 1] - '0');
                    // A last group of two that ends the piece and is followed by '/' and two or
                    // four digits, with a month of 01 to 12, reads as MM/YY or MM/YYYY. "12/2030"
                    // qualifies, but "12/203" and "13/30" do not.
                    month_year = month >= 1 && month <= 12 && (y - end - 1 == 2 || y - end - 1 == 4);
                }
                // Five or more fours and a last group of one or two digits read as one number,
                // such as "9400 0967 9290 8100 3390 75". The row's cards are then dropped, unless
                // the row touches hyphenated numbers, a card already ends at the row's end, or
                // MM/YY follows.
                const bool tracking = fours && m - 1 >= 5 && width(m - 1) <= 2 && !first_joined && !last_joined &&
                                      !(!cards.empty() && cards.back().second == row[m - 1].end) && !month_year;
                if (!tracking) out.insert(out.end(), cards.begin(), cards.end());
                // The first part of hyphenated numbers that ends the row is read again as a word of its own.
                w = last_joined ? last - 1 : last;
            }
        }
    }
    // Hyphen parts and row cards are appended out of text order, so the list is sorted by offset
    // and then by end before comparison.
    std::sort(out.begin(), out.end());
    return out;
}

// Splits on text::whitespace_len, which may span several bytes, and keeps words of 20 to 64 bytes
// whose entropy passes 4.5. The span runs from the word's start to text::token_end, not
// necessarily to the word's end.
Findings ref_tokens(std::string_view t) {
    Findings out;
    std::size_t i = 0;
    while (i < t.size()) {
        if (std::size_t w = text::whitespace_len(t, i)) {
            i += w;
            continue;
        }
        std::size_t j = i;
        while (j < t.size() && text::whitespace_len(t, j) == 0) ++j;
        if (j - i >= 20 && j - i <= 64 && shannon_entropy(t.substr(i, j - i)) > 4.5) {
            out.emplace_back(i, text::token_end(t, i));
        }
        i = j;
    }
    return out;
}

Findings ref_emails(std::string_view t) {
    Findings out;
    std::size_t local_start = 0;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t ws = text::whitespace_len(t, i);
        // Stepping by whole UTF-8 sequences means '@' and the delimiters match only at the start
        // of a sequence.
        const std::size_t step = ws != 0 ? ws : text::utf8_sequence_len(t, i);
        const char c = t[i];
        if (ws != 0 || c == '"' || c == '\'' || c == ',' || c == ';' || c == '<') {
            // An '@' does not move local_start, so a second '@' in one word measures its local
            // part from the same start as the first.
            local_start = i + step;
        } else if (c == '@') {
            std::size_t end = i + 1;
            // The length test runs before each step, so a multi-byte sequence begun before the
            // 255th byte is still taken whole.
            while (end < t.size() && text::boundary_len(t, end) == 0 && end - (i + 1) < 255) {
                end += text::utf8_sequence_len(t, end);
            }
            const std::string_view domain = t.substr(i + 1, end - (i + 1));
            const std::size_t local_len = i - local_start;
            if (local_len >= 1 && local_len <= 64 && domain.find('.') != std::string_view::npos && domain.size() >= 3) {
                out.emplace_back(local_start, end);
            }
        }
        i += step;
    }
    return out;
}

// Random text made of segments drawn from one character family each, so long
// runs of digits, hex, base64 and separators all occur.
std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> families = {
        "0123456789",
        "0123456789 -",
        "0123456789abcdefABCDEF",
        "0123456789abcdef:-",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_",
        " \t\n",
        ".,;\"'()[]{}<>@=",
        "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80\xFF\x85",
        "ab.@@.c\xC3\xA9 <;"};
    // Words of digits and hyphens shaped as dates, phone numbers, SSNs, cards, tracking numbers and parts of them;
    // '@' is the digit that makes the digits before it in the word (after a '|', which is left out) pass the Luhn
    // check, and cards in groups start with a network's prefix, so cards in groups are common.
    static const std::vector<std::string> number_words = {
        "####", "####", "####", "######", "#####", "###", "##", "#", "###-##-####", "####-####-####-####",
        "####-######-#####", "####-##-##", "###-###-####", "#############", "################", "###################",
        "####################", "-", "--", "#### #### #### ####", "#### ###### #####", "#### ###### ####",
        "#### #### #### #### ###", "#### #### #### ###@", "#### #### #### ###@", "#### #### #### #### ##@",
        "#### ###### ####@", "#### ###### ###@", "####-####-####-###@", "###############@", "ab##", "##ab",
        "4### #### #### ###@", "5### #### #### ###@", "4### #### #### #### ##@", "37## ###### ####@",
        "30## ###### ###@", "6011 #### #### #### ##@", "62## #### #### #### ##@", "4############@",
        "94## #### #### #### #### #@", "4### #### #### #### #### ##", "ab## #### #### #### #### ###",
        // Cards beside expiries, CVVs, years and hyphenated numbers, in groups of four of every network, with
        // non-breaking spaces and dots between groups, IBAN-like codes.
        "#### #### #### ###@ 0826 123", "#### #### #### ###@ #### ##/##", "#### #### #### ###@ 2024",
        "#### #### #### ###@-0826", "####-|#### #### #### ###@", "2024-|###############@", "###############@-####",
        "37## #### #### ##@", "36## #### #### #@", "30## ###### ###@", "6### #### #### ###@", "5### #### #### ###@",
        "1### #### #### ##@", "#\xC2\xA0####\xC2\xA0####\xC2\xA0###@", "####.####.####.###@", "##.##.####", "##/##",
        "DK##############", "FR## #### #### #### #### #### ###", "AB## #### #### #### ###@", "##-##-####",
        "###-###-####", "####-##", "\xC2\xA0", "\xA0", "\xC2"};
    std::string text;
    // Each text has 1 to 12 segments.
    const int segments = 1 + static_cast<int>(rng() % 12);
    for (int s = 0; s < segments; ++s) {
        // A segment is a list of number words with probability 2 in (families + 2), and otherwise
        // a run of one family.
        if (rng() % (families.size() + 2) < 2) {
            const std::size_t words = rng() % 12;
            for (std::size_t w = 0; w < words; ++w) {
                std::string digits;
                for (char c : number_words[rng() % number_words.size()]) {
                    if (c == '#') c = static_cast<char>('0' + rng() % 10);
                    // '@' becomes the smallest digit that makes the word's digits so far pass
                    // Luhn. Some digit from 0 to 9 always does, so the loop ends.
                    if (c == '@') {
                        c = '0';
                        while (!luhn(digits + c, 0, digits.size() + 1)) ++c;
                    }
                    // '|' restarts the digits, so in "2024-|…" only the number after the hyphen is
                    // Luhn-valid by itself.
                    if (c == '|') {
                        digits.clear();
                        continue;
                    }
                    // Digits gather across the whole word, through its blanks and hyphens, just as
                    // card() ignores separators.
                    if (is_digit(c)) digits += c;
                    text += c;
                }
                static const std::vector<std::string> separators = {" ", " ", " ", " ", " ", "-", "\xC2\xA0", ".", "/"};
                // Varying the joiner between words yields rows, hyphen joins, dotted pieces,
                // non-breaking spaces and slashes.
                text += separators[rng() % separators.size()];
                if (rng() % 8 == 0) text += ' ';
            }
            continue;
        }
        const auto& family = families[rng() % families.size()];
        // A family segment has 0 to 89 characters.
        const std::size_t len = rng() % 90;
        for (std::size_t i = 0; i < len; ++i) text += family[rng() % family.size()];
    }
    return text;
}

TEST(DetectorReferenceTest, AgreeWithByteByByteWalks) {
    // The fixed seed makes all 4000 texts reproducible, and each failure prints the text that
    // caused it.
    std::mt19937 rng(99);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = random_text(rng);
        FindingSpans out;
        hex_runs(text, out);
        ASSERT_EQ(spans(out), runs(text, is_hex, 64, false)) << "hex: " << text;
        // Clearing `out` before each detector means only that detector's findings are compared.
        out.clear();
        base64_runs(text, out);
        ASSERT_EQ(spans(out), runs(text, is_b64, 20, true)) << "base64: " << text;
        out.clear();
        separated_hex(text, out);
        ASSERT_EQ(spans(out), ref_separated_hex(text)) << "separated hex: " << text;
        out.clear();
        digit_runs(text, out);
        ASSERT_EQ(spans(out), ref_digit_runs(text)) << "digits: " << text;
        out.clear();
        high_entropy_tokens(text, out);
        ASSERT_EQ(spans(out), ref_tokens(text)) << "tokens: " << text;
        out.clear();
        email_addresses(text, out);
        ASSERT_EQ(spans(out), ref_emails(text)) << "emails: " << text;
    }
}

}  // namespace
}  // namespace vl::security::detect
