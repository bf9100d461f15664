#include "security/detectors.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "security/entropy.h"
#include "security/text_classes.h"

namespace vl::security::detect {
namespace {

using text::byte_class;

constexpr std::size_t kMaxLocalPart = 64;
constexpr std::size_t kMaxDomainBytes = 255;
constexpr std::size_t kMinDomainBytes = 3;
constexpr std::size_t kMinTokenBytes = 20;
constexpr std::size_t kMaxTokenBytes = 64;
constexpr std::size_t kMinHexRun = 64;
constexpr std::size_t kMinBase64Run = 20;
constexpr double kEntropyThreshold = 4.5;
constexpr std::string_view kAccountKey = "AccountKey=";

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// First position at or after `pos` whose byte has any of `bits`.
std::size_t skip_until(const unsigned char* s, std::size_t n, std::size_t pos, std::uint16_t bits) {
    while (pos < n && !(byte_class(s[pos]) & bits)) ++pos;
    return pos;
}

// First position at or after `pos` whose byte has none of `bits`.
std::size_t skip_while(const unsigned char* s, std::size_t n, std::size_t pos, std::uint16_t bits) {
    while (pos < n && (byte_class(s[pos]) & bits)) ++pos;
    return pos;
}

// Calls f(begin, end) for every maximal run of bytes having `bits` that is at
// least `min_len` long, in text order. Such a run always covers one of the
// probe positions min_len-1, 2*min_len-1, ..., so only the runs under a probe
// are measured: short runs in between are never visited.
template <class F>
void for_each_long_run(const unsigned char* s, std::size_t n, std::uint16_t bits, std::size_t min_len, F f) {
    std::size_t done = 0;  // everything before here has been handled
    for (std::size_t probe = min_len - 1; probe < n;) {
        if (!(byte_class(s[probe]) & bits)) {
            probe += min_len;
            continue;
        }
        std::size_t begin = probe;
        while (begin > done && (byte_class(s[begin - 1]) & bits)) --begin;
        const std::size_t end = skip_while(s, n, probe + 1, bits);
        if (end - begin >= min_len) f(begin, end);
        done = end;
        probe = end + min_len;
    }
}

// True when byte `i` belongs to a white-space character.
bool inside_whitespace(std::string_view t, std::size_t i) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) return byte_class(b) & text::kAsciiSpace;
    if (text::whitespace_len(t, i) != 0) return true;
    for (std::size_t back = 1; back <= 2 && back <= i; ++back) {
        if (text::whitespace_len(t, i - back) > back) return true;
    }
    return false;
}

bool is_digit(unsigned char b) { return byte_class(b) & text::kDigit; }

bool is_ssn_shape(const unsigned char* word) {
    for (std::size_t i = 0; i < 11; ++i) {
        const bool want_hyphen = (i == 3 || i == 6);
        if (want_hyphen ? word[i] != '-' : !is_digit(word[i])) return false;
    }
    return true;
}

// The Luhn check over the digits of [begin, end), whatever separates them.
bool luhn_valid(const unsigned char* s, std::size_t begin, std::size_t end) {
    unsigned sum = 0;
    bool doubled = false;  // every second digit from the right, starting with the second
    for (std::size_t i = end; i-- > begin;) {
        if (!is_digit(s[i])) continue;
        unsigned d = s[i] - '0';
        if (doubled) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

// The digit groups a card number is written in with hyphens between them, besides one solid group. Longest
// first where one extends another. Groups with blanks between them are read as rows (row_cards) in the
// same groupings.
constexpr std::size_t kMaxCardGroups = 5;
struct CardGrouping {
    std::size_t count;
    std::size_t lengths[kMaxCardGroups];
};
constexpr CardGrouping kCardGroupings[] = {
    {5, {4, 4, 4, 4, 3}},  // 19 digits
    {4, {4, 4, 4, 4}},     // 16 digits
    {3, {4, 6, 5}},        // 15 digits (American Express)
    {3, {4, 6, 4}},        // 14 digits (Diners Club)
};
constexpr std::size_t kMinCardDigits = 13;
constexpr std::size_t kMaxCardDigits = 19;
constexpr std::size_t kLongestCardGroup = 6;

// Length of the word at `pos` when it is made of digits only and at most `cap` long, else 0. A word
// ends at a blank or at `stop`; at most cap + 1 bytes are read.
std::size_t short_digit_word(const unsigned char* s, std::size_t pos, std::size_t stop, std::size_t cap) {
    std::size_t i = pos;
    while (i < stop && i - pos <= cap && is_digit(s[i])) ++i;
    if (i - pos > cap || (i < stop && s[i] != ' ')) return 0;
    return i - pos;
}

// A word of digits and hyphens that is a card number written in hyphenated groups; [word, end).
bool hyphenated_card(const unsigned char* s, std::size_t word, std::size_t end) {
    std::size_t lengths[kMaxCardGroups];
    std::size_t count = 0;
    for (std::size_t i = word;;) {
        const std::size_t group = i;
        while (i < end && i - group <= kLongestCardGroup && is_digit(s[i])) ++i;
        if (i == group || i - group > kLongestCardGroup || count == kMaxCardGroups) return false;
        lengths[count++] = i - group;
        if (i == end) break;
        if (s[i] != '-') return false;
        ++i;
    }
    for (const CardGrouping& g : kCardGroupings) {
        if (g.count == count && std::equal(lengths, lengths + count, g.lengths)) return luhn_valid(s, word, end);
    }
    return false;
}

bool is_ascii_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }

// A run of digits, blanks and hyphens up to its last digit (`stop`), and whether a letter stands right before or
// after it: then its first or last word is glued to letters, the end of a code such as "FR76".
struct DigitRun {
    const unsigned char* s;
    std::size_t stop;
    bool letter_before;
    bool letter_after;
};

// What stands one blank before or after a row of four-digit groups, for the row's surplus groups.
enum class Beside {
    Nothing,      // no word, or one no group can belong to (a longer or hyphenated number, one already read)
    ShortNumber,  // a word of one to six digits of its own: a surplus group next to it may be part of it
    Code,         // a word of one to six digits glued to letters: the row goes on with that code
};

constexpr std::size_t kGroup = 4;                    // digits in a group of a row
constexpr std::size_t kGroupStep = kGroup + 1;       // a group and the blank after it
constexpr std::size_t kGroupsPerCard = 4;            // 4-4-4-4, and 4-4-4-4-3 with a group of three after
constexpr std::size_t kNineteenDigitsLastGroup = 3;  // the group after them in 4-4-4-4-3
constexpr std::size_t kMiddleGroup = 6;              // 4-6-5 and 4-6-4
constexpr std::size_t kAmexLastGroup = 5;            // 4-6-5; 4-6-4 ends in a group of four

// True when a word of exactly four digits starts at `pos`, one blank after a word.
bool group_at(const DigitRun& run, std::size_t pos) {
    return pos < run.stop && run.s[pos - 1] == ' ' && short_digit_word(run.s, pos, run.stop, kGroup) == kGroup;
}

// The numbers of the row of four-digit words, one blank apart, that starts at `first` (as many as follow
// one another), cut as the contract of digit_runs says. `before` is what stands one blank before the row.
// Appends the row's cards and returns where the walk goes on: after the last word the row's numbers took.
// The cut follows the shapes alone so that the Luhn check, which one number in ten passes by chance, never
// chooses among cuts: a longer number gets no second try.
std::size_t row_cards(const DigitRun& run, std::size_t first, Beside before, FindingSpans& out) {
    const unsigned char* s = run.s;
    std::size_t last = first;
    while (group_at(run, last + kGroupStep)) last += kGroupStep;
    const std::size_t words = (last - first) / kGroupStep + 1;
    const std::size_t row_end = last + kGroup;

    // The word one blank after the row, when it has one to six digits.
    const std::size_t next = row_end + 1;
    const std::size_t next_len =
        next < run.stop && s[row_end] == ' ' ? short_digit_word(s, next, run.stop, kLongestCardGroup) : 0;
    const std::size_t next_end = next + next_len;
    Beside after = Beside::Nothing;
    if (next_len != 0) after = next_end == run.stop && run.letter_after ? Beside::Code : Beside::ShortNumber;

    // The row's last word beginning 4-6-5 or 4-6-4.
    std::size_t six_end = 0;
    if (next_len == kMiddleGroup && next_end + 1 < run.stop && s[next_end] == ' ') {
        const std::size_t third = next_end + 1;
        const std::size_t len = short_digit_word(s, third, run.stop, kAmexLastGroup);
        if (len == kAmexLastGroup || (len == kGroup && !group_at(run, third + kGroupStep))) six_end = third + len;
    }

    const std::size_t in_cards = words - (six_end != 0 ? 1 : 0);
    const bool code = before == Beside::Code || after == Beside::Code;
    const bool short_before = before == Beside::ShortNumber;
    const bool short_after = after == Beside::ShortNumber && six_end == 0;
    std::size_t lead = 0;   // words that belong to the number before the row
    std::size_t trail = 0;  // words that belong to the number after it
    bool cut = true;
    switch (in_cards % kGroupsPerCard) {
        case 0: break;
        case 1:
            lead = short_before ? 1 : 0;
            trail = !short_before && short_after ? 1 : 0;
            cut = !code && lead + trail == 1;
            break;
        case 2:
            lead = trail = 1;
            cut = !code && short_before && short_after;
            break;
        default: cut = false;
    }
    if (!cut) return six_end != 0 ? six_end : row_end;

    const std::size_t mark = out.size();
    const std::size_t cards = (in_cards - lead - trail) / kGroupsPerCard;
    std::size_t resume = row_end;
    for (std::size_t i = 0; i < cards; ++i) {
        const std::size_t card = first + (lead + i * kGroupsPerCard) * kGroupStep;
        const std::size_t end = card + kGroupsPerCard * kGroupStep - 1;
        if (i + 1 == cards && trail == 0 && six_end == 0 && next_len == kNineteenDigitsLastGroup &&
            luhn_valid(s, card, next_end)) {
            out.push_back({card, next_end, CredentialKind::CreditCardLuhn});
            resume = next_end;
        } else if (luhn_valid(s, card, end)) {
            out.push_back({card, end, CredentialKind::CreditCardLuhn});
        } else {
            out.resize(mark);
            break;
        }
    }
    if (six_end != 0) {
        if (luhn_valid(s, last, six_end)) out.push_back({last, six_end, CredentialKind::CreditCardLuhn});
        resume = six_end;
    }
    return resume;
}

// Entropy over k distinct byte values is at most log2(k), which is below the
// threshold (by a wide margin) for k <= 22: such candidates are settled by a
// cheap distinct count.
constexpr int kMinDistinctForEntropy = 23;

bool high_entropy(const unsigned char* s, std::size_t begin, std::size_t end) {
    if (end - begin < kMinDistinctForEntropy) return false;
    std::uint64_t present[4] = {};
    for (std::size_t i = begin; i < end; ++i) present[s[i] >> 6] |= std::uint64_t{1} << (s[i] & 63);
    int distinct = 0;
    for (std::uint64_t word : present) distinct += std::popcount(word);
    if (distinct < kMinDistinctForEntropy) return false;
    return shannon_entropy({reinterpret_cast<const char*>(s) + begin, end - begin}) > kEntropyThreshold;
}

// Length of a white-space character or e-mail delimiter that ends at byte
// `i` (0 if none). Multi-byte white space is recognised by its last byte.
std::size_t local_delimiter_ending_at(std::string_view t, std::size_t i) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (byte_class(b) & (text::kAsciiSpace | text::kEmailDelim)) return 1;
    if ((b & 0xC0) != 0x80) return 0;
    if (i >= 1 && text::whitespace_len(t, i - 1) == 2) return 2;
    if (i >= 2 && text::whitespace_len(t, i - 2) == 3) return 3;
    return 0;
}

// End of the domain starting at `start`: the first boundary character, or the
// first character boundary once 255 bytes have been taken. `next_boundary` is
// the first boundary character at or after `start`.
std::size_t domain_end(std::string_view t, std::size_t start, std::size_t next_boundary) {
    if (next_boundary - start <= kMaxDomainBytes) return next_boundary;
    std::size_t end = start + kMaxDomainBytes;
    while (!text::is_char_boundary(t, end)) ++end;
    return end;
}

}  // namespace

void digit_runs(std::string_view text, FindingSpans& out) {
    const auto* s = bytes(text);
    // Nothing shorter than an SSN can be reported, so only stretches of 11+ bytes are walked.
    constexpr std::size_t kShortestReport = 11;
    for_each_long_run(s, text.size(), text::kDigitRun, kShortestReport, [&](std::size_t begin, std::size_t end) {
        // The run: from the stretch's first digit to its last (blanks and hyphens after the last digit
        // only separate the number from what follows).
        const std::size_t start = skip_until(s, end, begin, text::kDigit);
        std::size_t stop = end;
        while (stop > start && !is_digit(s[stop - 1])) --stop;
        const DigitRun run{s, stop, start > 0 && is_ascii_letter(s[start - 1]),
                           stop < text.size() && is_ascii_letter(s[stop])};
        Beside previous = Beside::Nothing;  // the word read last, for a row one blank after it
        std::size_t previous_end = start;
        for (std::size_t word = start; word < stop;) {
            std::size_t word_end = word;
            bool solid = true;
            for (; word_end < stop && s[word_end] != ' '; ++word_end) solid = solid && is_digit(s[word_end]);
            const std::size_t len = word_end - word;
            Beside kind = Beside::Nothing;
            if (len == 11 && is_ssn_shape(s + word)) {
                out.push_back({word, word_end, CredentialKind::SsnPattern});
            } else if (solid && len >= kMinCardDigits && len <= kMaxCardDigits) {
                if (luhn_valid(s, word, word_end)) out.push_back({word, word_end, CredentialKind::CreditCardLuhn});
            } else if (!solid) {
                if (hyphenated_card(s, word, word_end)) {
                    out.push_back({word, word_end, CredentialKind::CreditCardLuhn});
                }
            } else if (len == kGroup) {
                // The words the row's numbers take are not looked at again.
                word_end = row_cards(run, word, previous_end + 1 == word ? previous : Beside::Nothing, out);
            } else if (len <= kLongestCardGroup) {
                kind = word == start && run.letter_before ? Beside::Code : Beside::ShortNumber;
            }
            previous = kind;
            previous_end = word_end;
            word = word_end;
            while (word < stop && s[word] == ' ') ++word;
        }
    });
}

void email_addresses(std::string_view text, FindingSpans& out) {
    const auto* s = bytes(text);
    const std::size_t n = text.size();
    std::size_t local_start = 0;
    std::size_t scanned = 0;  // delimiters before here are reflected in local_start
    // First boundary character and first '.' at or after the current domain
    // start; domain starts only grow, so each is recomputed past its old value.
    std::size_t next_boundary = 0, next_dot = 0;
    for (std::size_t pos = 0; pos < n;) {
        const void* hit = std::memchr(s + pos, '@', n - pos);
        if (hit == nullptr) break;
        const std::size_t at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - s);

        // Only the last 65 bytes before the '@' can hold a usable local part.
        const std::size_t lo = (at - scanned > kMaxLocalPart + 1) ? at - (kMaxLocalPart + 1) : scanned;
        bool found = false;
        for (std::size_t i = at; i-- > lo;) {
            if (local_delimiter_ending_at(text, i) != 0) {
                local_start = i + 1;
                found = true;
                break;
            }
        }
        if (!found && lo > scanned) local_start = lo;  // too far back: stays invalid
        scanned = at;

        const std::size_t start = at + 1;
        if (next_boundary < start) next_boundary = text::token_end(text, start);
        if (next_dot < start) {
            const void* dot = std::memchr(s + start, '.', n - start);
            next_dot = dot ? static_cast<std::size_t>(static_cast<const unsigned char*>(dot) - s) : n;
        }
        const std::size_t end = domain_end(text, start, next_boundary);
        const std::size_t local_len = at - local_start;
        if (local_len >= 1 && local_len <= kMaxLocalPart && end - start >= kMinDomainBytes && next_dot < end) {
            out.push_back({local_start, end, CredentialKind::EmailAddress});
        }
        pos = start;
    }
}

void high_entropy_tokens(std::string_view text, FindingSpans& out) {
    const auto* s = bytes(text);
    const std::size_t n = text.size();
    constexpr std::uint16_t kMaybeSpace = text::kAsciiSpace | text::kMultiLead;
    // Same probing as for_each_long_run, with tokens delimited by white space.
    std::size_t done = 0;
    for (std::size_t probe = kMinTokenBytes - 1; probe < n;) {
        if (inside_whitespace(text, probe)) {
            probe += kMinTokenBytes;
            continue;
        }
        std::size_t begin = probe;
        while (begin > done && !inside_whitespace(text, begin - 1)) --begin;
        std::size_t end = probe + 1;
        for (;;) {
            end = skip_until(s, n, end, kMaybeSpace);
            if (end == n || text::whitespace_len(text, end) != 0) break;
            ++end;
        }
        const std::size_t len = end - begin;
        if (len >= kMinTokenBytes && len <= kMaxTokenBytes && high_entropy(s, begin, end)) {
            out.push_back({begin, text::token_end(text, begin), CredentialKind::GenericHighEntropy});
        }
        done = end;
        probe = end + kMinTokenBytes;
    }
}

void hex_runs(std::string_view text, FindingSpans& out) {
    for_each_long_run(bytes(text), text.size(), text::kHex, kMinHexRun, [&](std::size_t begin, std::size_t end) {
        out.push_back({begin, end, CredentialKind::GenericHighEntropy});
    });
}

void base64_runs(std::string_view text, FindingSpans& out) {
    const auto* s = bytes(text);
    for_each_long_run(s, text.size(), text::kBase64, kMinBase64Run, [&](std::size_t begin, std::size_t end) {
        if (high_entropy(s, begin, end)) out.push_back({begin, end, CredentialKind::GenericHighEntropy});
    });
}

void separated_hex(std::string_view text, FindingSpans& out) {
    const auto* s = bytes(text);
    // 64 hex digits need a run of at least 64 bytes.
    for_each_long_run(s, text.size(), text::kSepHex, kMinHexRun, [&](std::size_t begin, std::size_t end) {
        std::size_t hex_count = 0, first_hex = 0, last_hex = 0;
        bool separated = false;
        for (std::size_t i = begin; i < end; ++i) {
            if (byte_class(s[i]) & text::kHex) {
                if (hex_count++ == 0) first_hex = i;
                last_hex = i;
            } else {
                separated = true;
            }
        }
        if (separated && hex_count >= kMinHexRun) {
            out.push_back({first_hex, last_hex + 1, CredentialKind::GenericHighEntropy});
        }
    });
}

void account_keys(std::string_view text, FindingSpans& out) {
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
        const void* hit = ::memmem(text.data() + pos, n - pos, kAccountKey.data(), kAccountKey.size());
        if (hit == nullptr) break;
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        const std::size_t value = at + kAccountKey.size();
        const std::size_t end = text::token_end(text, value);
        out.push_back({at, end, CredentialKind::AzureConnectionString});
        pos = end;  // never before `value`
    }
}

}  // namespace vl::security::detect
