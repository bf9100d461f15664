#include "security/detectors.h"

#include <algorithm>
#include <array>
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

// The Luhn check over the digits of [begin, end), whatever separates them: from the rightmost digit leftwards,
// every second digit doubled (a doubled value above 9 losing 9), and the sum a multiple of ten.
bool luhn_valid(const unsigned char* s, std::size_t begin, std::size_t end) {
    static constexpr unsigned char kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
    unsigned sum = 0;
    bool doubled = false;  // every second digit from the right, starting with the second
    for (std::size_t i = end; i-- > begin;) {
        if (!is_digit(s[i])) continue;
        const unsigned d = s[i] - '0';
        sum += doubled ? kDoubled[d] : d;
        doubled = !doubled;
    }
    return sum % 10 == 0;
}

constexpr std::size_t kMinCardDigits = 13;
constexpr std::size_t kMaxCardDigits = 19;
constexpr std::size_t kPrefixDigits = 4;

// The issuer prefixes the card networks publish, on a number's first four digits, and the lengths each issues.
// One number in ten passes the Luhn check by chance, so the check alone would take every tenth tracking number,
// account number or list of years for a card; a number is a card only where a network could have issued it.
using CardLengths = std::uint8_t;  // bit n - kMinCardDigits: numbers of n digits
constexpr CardLengths lengths(std::size_t low, std::size_t high) {
    CardLengths bits = 0;
    for (std::size_t n = low; n <= high; ++n) bits |= static_cast<CardLengths>(1u << (n - kMinCardDigits));
    return bits;
}
struct IssuerRange {
    unsigned low, high;  // the first four digits
    CardLengths lengths;
};
constexpr IssuerRange kIssuerRanges[] = {
    {2200, 2204, lengths(16, 19)},                                     // Mir
    {2221, 2720, lengths(16, 16)},                                     // Mastercard
    {3000, 3059, lengths(14, 19)},                                     // Diners Club 300-305
    {3400, 3499, lengths(15, 15)},                                     // American Express
    {3528, 3589, lengths(16, 19)},                                     // JCB
    {3600, 3699, lengths(14, 19)},                                     // Diners Club
    {3700, 3799, lengths(15, 15)},                                     // American Express
    {3800, 3899, lengths(14, 19)},                                     // Diners Club
    {4000, 4999, lengths(13, 13) | lengths(16, 16) | lengths(19, 19)},  // Visa
    {5018, 5018, lengths(13, 19)},                                     // Maestro
    {5020, 5020, lengths(13, 19)},                                     // Maestro
    {5038, 5038, lengths(13, 19)},                                     // Maestro
    {5080, 5089, lengths(16, 16)},                                     // RuPay
    {5100, 5599, lengths(16, 16)},                                     // Mastercard
    {5893, 5893, lengths(13, 19)},                                     // Maestro
    {6000, 6099, lengths(16, 16)},                                     // RuPay (6011: Discover)
    {6011, 6011, lengths(16, 19)},                                     // Discover
    {6200, 6299, lengths(16, 19)},                                     // UnionPay
    {6304, 6304, lengths(13, 19)},                                     // Maestro
    {6440, 6599, lengths(16, 19)},                                     // Discover 644-649 and 65
    {6759, 6759, lengths(13, 19)},                                     // Maestro
    {6761, 6763, lengths(13, 19)},                                     // Maestro
    {8100, 8299, lengths(16, 16)},                                     // RuPay
};

// The lengths issued under each four-digit prefix, looked up once per number (10 KB).
constexpr std::size_t kPrefixes = 10000;
constexpr std::array<CardLengths, kPrefixes> kIssuedLengths = [] {
    std::array<CardLengths, kPrefixes> table{};
    for (const IssuerRange& r : kIssuerRanges) {
        for (unsigned p = r.low; p <= r.high; ++p) table[p] |= r.lengths;
    }
    return table;
}();

bool issued(CardLengths issued_here, std::size_t digits) {
    return digits >= kMinCardDigits && digits <= kMaxCardDigits && ((issued_here >> (digits - kMinCardDigits)) & 1);
}

// True when the digits of [begin, end), whatever separates them, are a card number: a length and issuer prefix a
// network issues, and the Luhn check. `begin` holds a digit.
bool card_number(const unsigned char* s, std::size_t begin, std::size_t end) {
    unsigned prefix = 0;
    std::size_t digits = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_digit(s[i])) continue;
        if (digits < kPrefixDigits) prefix = prefix * 10 + (s[i] - '0');
        if (++digits == kPrefixDigits && kIssuedLengths[prefix] == 0) return false;
    }
    return digits >= kPrefixDigits && issued(kIssuedLengths[prefix], digits) && luhn_valid(s, begin, end);
}

// The digit groups a card number is written in, besides one solid group: with hyphens between them (one word),
// or with single blanks (a run of groups in a row). Longest first where one extends another.
constexpr std::size_t kMaxCardGroups = 5;
constexpr std::size_t kLongestCardGroup = 6;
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

// A word of digits and hyphens that is a card number written in hyphenated groups; [word, end).
bool hyphenated_card(const unsigned char* s, std::size_t word, std::size_t end) {
    std::size_t group_lengths[kMaxCardGroups];
    std::size_t count = 0;
    for (std::size_t i = word;;) {
        const std::size_t group = i;
        while (i < end && i - group <= kLongestCardGroup && is_digit(s[i])) ++i;
        if (i == group || i - group > kLongestCardGroup || count == kMaxCardGroups) return false;
        group_lengths[count++] = i - group;
        if (i == end) break;
        if (s[i] != '-') return false;
        ++i;
    }
    for (const CardGrouping& g : kCardGroupings) {
        if (g.count == count && std::equal(group_lengths, group_lengths + count, g.lengths)) {
            return card_number(s, word, end);
        }
    }
    return false;
}

// The same groupings for a row, checked at every start: the lengths of the groups from the start on, three bits
// each (a group has at most six digits), against each grouping's, and the length a network must issue.
constexpr unsigned kLengthBits = 3;
struct RowGrouping {
    std::uint32_t shape;
    std::uint32_t mask;
    CardLengths length;
    std::size_t count;
};
constexpr RowGrouping row_grouping(const CardGrouping& g) {
    RowGrouping r{0, 0, 0, g.count};
    std::size_t digits = 0;
    for (std::size_t k = 0; k < g.count; ++k) {
        r.shape |= static_cast<std::uint32_t>(g.lengths[k]) << (kLengthBits * k);
        r.mask |= ((1u << kLengthBits) - 1) << (kLengthBits * k);
        digits += g.lengths[k];
    }
    r.length = lengths(digits, digits);
    return r;
}
constexpr RowGrouping kRowGroupings[] = {row_grouping(kCardGroupings[0]), row_grouping(kCardGroupings[1]),
                                         row_grouping(kCardGroupings[2]), row_grouping(kCardGroupings[3])};

bool is_ascii_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }

constexpr std::size_t kGroup = 4;  // the groups long numbers are written in

// A stretch of digits, blanks and hyphens from its first digit (`start`) to its last (`stop`).
struct DigitRun {
    const unsigned char* s;
    std::size_t start;
    std::size_t stop;
};

// How many letters stand right before the run, counted up to one more than a group: its first word then ends a
// code, as the "76" of an account number's "FR76" does.
std::size_t letters_before(const DigitRun& run) {
    std::size_t letters = 0;
    while (letters <= kGroup && letters < run.start && is_ascii_letter(run.s[run.start - 1 - letters])) ++letters;
    return letters;
}

// A word of one to six digits, [begin, end): a group of a row.
struct Group {
    std::size_t begin;
    std::size_t end;
    std::size_t digits() const { return end - begin; }
};

// The group of digits at `begin` when it is one (one to six digits, then a blank or the run's end).
bool group_at(const DigitRun& run, std::size_t begin, Group& out) {
    std::size_t i = begin;
    while (i < run.stop && i - begin <= kLongestCardGroup && is_digit(run.s[i])) ++i;
    if (i == begin || i - begin > kLongestCardGroup || (i < run.stop && run.s[i] != ' ')) return false;
    out = {begin, i};
    return true;
}

// The number the four digits at `p` make.
unsigned prefix_at(const unsigned char* p) {
    return (p[0] - '0') * 1000u + (p[1] - '0') * 100u + (p[2] - '0') * 10u + (p[3] - '0');
}

// The cards in the row of groups one blank apart that starts with `first` and `second`, as the contract of
// digit_runs says. Returns the end of the row's last group. Each group is read once, and each start looks at the
// five groups from it at most: the longest grouping from it whose digits are a card number is reported.
std::size_t row_cards(const DigitRun& run, const Group& first, const Group& second, FindingSpans& out) {
    const std::size_t mark = out.size();

    // The row's shape: whether every group but the last is four characters wide (the first with the letters
    // glued to it), and how wide the row and its last group are.
    const std::size_t glued = first.begin == run.start ? letters_before(run) : 0;
    bool fours = first.digits() + glued == kGroup;
    std::size_t last_width = second.digits(), width = first.digits() + glued + last_width;

    // The groups from the current start on, as many as a card takes, in a ring, and their lengths.
    constexpr std::size_t kRing = 8;
    static_assert(kRing >= kMaxCardGroups && (kRing & (kRing - 1)) == 0);
    Group ring[kRing];
    ring[0] = first;
    ring[1] = second;
    std::size_t head = 0, held = 2;
    std::uint32_t shape = static_cast<std::uint32_t>(first.digits() | second.digits() << kLengthBits);
    std::size_t tail = second.end;  // the end of the last group read
    bool more = true;
    for (; held != 0; --held, head = (head + 1) % kRing, shape >>= kLengthBits) {
        while (more && held < kMaxCardGroups) {
            Group& next = ring[(head + held) % kRing];
            more = tail + 1 < run.stop && run.s[tail] == ' ' && group_at(run, tail + 1, next);
            if (!more) break;
            fours = fours && last_width == kGroup;
            last_width = next.digits();
            width += last_width;
            shape |= static_cast<std::uint32_t>(last_width) << (kLengthBits * held);
            tail = next.end;
            ++held;
        }
        const Group& start = ring[head];
        if (start.digits() != kPrefixDigits) continue;
        const CardLengths issued_here = kIssuedLengths[prefix_at(run.s + start.begin)];
        if (issued_here == 0) continue;
        for (const RowGrouping& g : kRowGroupings) {
            if ((shape & g.mask) != g.shape || (issued_here & g.length) == 0) continue;
            const std::size_t end = ring[(head + g.count - 1) % kRing].end;
            if (luhn_valid(run.s, start.begin, end)) {
                out.push_back({start.begin, end, CredentialKind::CreditCardLuhn});
                break;
            }
        }
    }

    // One number written in groups of four, longer than any card: the groups of four, then a shorter last one that
    // ends no 4-4-4-4-3 card ("9400 0967 9290 8100 3390 75", a parcel's tracking number), or a code's groups ("FR76
    // 3000 6000 0112 3456 7890 189", "ES91 9530 7111 4031 8462 7740"). Runs of its groups that pass as cards do so
    // by chance.
    const bool ends_card = out.size() > mark && out.back().end == tail;
    const bool one_number = fours && width > kMaxCardDigits &&
                            ((last_width < kGroup && !ends_card) || (glued != 0 && last_width == kGroup));
    if (one_number) out.resize(mark);
    return tail;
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
        const DigitRun run{s, start, stop};
        for (std::size_t word = start; word < stop;) {
            std::size_t word_end = word;
            bool solid = true;
            for (; word_end < stop && s[word_end] != ' '; ++word_end) solid = solid && is_digit(s[word_end]);
            const std::size_t len = word_end - word;
            if (len == 11 && is_ssn_shape(s + word)) {
                out.push_back({word, word_end, CredentialKind::SsnPattern});
            } else if (!solid) {
                if (hyphenated_card(s, word, word_end)) {
                    out.push_back({word, word_end, CredentialKind::CreditCardLuhn});
                }
            } else if (Group second; len <= kLongestCardGroup && word_end + 1 < stop && s[word_end] == ' ' &&
                                     group_at(run, word_end + 1, second)) {
                // A row of two groups or more (a group alone is no card).
                word_end = row_cards(run, {word, word_end}, second, out);
            } else if (len >= kMinCardDigits && len <= kMaxCardDigits && card_number(s, word, word_end)) {
                out.push_back({word, word_end, CredentialKind::CreditCardLuhn});
            }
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
