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

// The digit groups a card number is written in, besides one solid group: all blanks or all hyphens
// between them. Longest first where one extends another.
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

// True when a word of exactly four digits stands one blank before `pos` (the run starts at `start`).
bool group_of_four_before(const unsigned char* s, std::size_t start, std::size_t pos) {
    if (pos < start + 5 || s[pos - 1] != ' ') return false;
    for (std::size_t i = pos - 5; i < pos - 1; ++i) {
        if (!is_digit(s[i])) return false;
    }
    return pos - 5 == start || s[pos - 6] == ' ';
}

// True when a word of exactly four digits stands one blank after `pos` (the run ends at `stop`).
bool group_of_four_after(const unsigned char* s, std::size_t pos, std::size_t stop) {
    return pos + 1 < stop && s[pos] == ' ' && short_digit_word(s, pos + 1, stop, 4) == 4;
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

// The end of the card number written in blank-separated groups that starts with the four-digit word at
// `word`, or 0. Neither group beside it (one blank away) may be a lone group of four: with it the groups
// read as one longer number (a 20-digit id in groups of four holds two 16-digit windows).
std::size_t blank_grouped_card(const unsigned char* s, std::size_t start, std::size_t word, std::size_t stop) {
    if (group_of_four_before(s, start, word)) return 0;
    std::size_t ends[kMaxCardGroups] = {word + 4};
    std::size_t lengths[kMaxCardGroups] = {4};
    std::size_t count = 1;
    while (count < kMaxCardGroups && ends[count - 1] + 1 < stop && s[ends[count - 1]] == ' ') {
        const std::size_t len = short_digit_word(s, ends[count - 1] + 1, stop, kLongestCardGroup);
        if (len == 0) break;
        lengths[count] = len;
        ends[count] = ends[count - 1] + 1 + len;
        ++count;
    }
    for (const CardGrouping& g : kCardGroupings) {
        if (g.count > count || !std::equal(g.lengths, g.lengths + g.count, lengths)) continue;
        const std::size_t end = ends[g.count - 1];
        if (group_of_four_after(s, end, stop) || !luhn_valid(s, word, end)) continue;
        return end;
    }
    return 0;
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

void digit_runs(std::string_view text, std::vector<RawFinding>& out) {
    const auto* s = bytes(text);
    // Nothing shorter than an SSN can be reported, so only stretches of 11+ bytes are walked.
    constexpr std::size_t kShortestReport = 11;
    for_each_long_run(s, text.size(), text::kDigitRun, kShortestReport, [&](std::size_t begin, std::size_t end) {
        // The run: from the stretch's first digit to its last (blanks and hyphens after the last digit
        // only separate the number from what follows).
        const std::size_t start = skip_until(s, end, begin, text::kDigit);
        std::size_t stop = end;
        while (stop > start && !is_digit(s[stop - 1])) --stop;
        for (std::size_t word = start; word < stop;) {
            std::size_t word_end = word;
            bool solid = true;
            for (; word_end < stop && s[word_end] != ' '; ++word_end) solid = solid && is_digit(s[word_end]);
            const std::size_t len = word_end - word;
            if (len == 11 && is_ssn_shape(s + word)) {
                out.push_back({word, word_end, CredentialKind::SsnPattern});
            } else if (solid && len >= kMinCardDigits && len <= kMaxCardDigits) {
                if (luhn_valid(s, word, word_end)) out.push_back({word, word_end, CredentialKind::CreditCardLuhn});
            } else if (!solid) {
                if (hyphenated_card(s, word, word_end)) {
                    out.push_back({word, word_end, CredentialKind::CreditCardLuhn});
                }
            } else if (len == 4) {
                if (const std::size_t card_end = blank_grouped_card(s, start, word, stop)) {
                    out.push_back({word, card_end, CredentialKind::CreditCardLuhn});
                    word_end = card_end;
                }
            }
            word = word_end;
            while (word < stop && s[word] == ' ') ++word;
        }
    });
}

void email_addresses(std::string_view text, std::vector<RawFinding>& out) {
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

void high_entropy_tokens(std::string_view text, std::vector<RawFinding>& out) {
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

void hex_runs(std::string_view text, std::vector<RawFinding>& out) {
    for_each_long_run(bytes(text), text.size(), text::kHex, kMinHexRun, [&](std::size_t begin, std::size_t end) {
        out.push_back({begin, end, CredentialKind::GenericHighEntropy});
    });
}

void base64_runs(std::string_view text, std::vector<RawFinding>& out) {
    const auto* s = bytes(text);
    for_each_long_run(s, text.size(), text::kBase64, kMinBase64Run, [&](std::size_t begin, std::size_t end) {
        if (high_entropy(s, begin, end)) out.push_back({begin, end, CredentialKind::GenericHighEntropy});
    });
}

void separated_hex(std::string_view text, std::vector<RawFinding>& out) {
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

void account_keys(std::string_view text, std::vector<RawFinding>& out) {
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
