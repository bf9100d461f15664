#include "security/detectors.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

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

bool is_digit(unsigned char b) { return static_cast<unsigned char>(b - '0') < 10; }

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

// The prefixes the card networks publish and the lengths each issues under them, on a number's first four digits.
// One number in ten passes the Luhn check by chance, so the check alone would take every tenth tracking number,
// account number or list of years for a card; a number is a card only where a network could have issued it.
// Ranges given on more digits than four (Elo's, Verve's, Troy's) are taken on their first four.
using CardLengths = std::uint8_t;  // bit n - kMinCardDigits: numbers of n digits
constexpr CardLengths lengths(std::size_t low, std::size_t high) {
    CardLengths bits = 0;
    for (std::size_t n = low; n <= high; ++n) bits |= static_cast<CardLengths>(1u << (n - kMinCardDigits));
    return bits;
}
enum IssuerFlag : std::uint8_t {
    kBlanket = 1,  // a range that takes a whole leading digit or two (Maestro's 50 and 56-69, UATP's 1)
    kAmex = 2,     // writes its 15 digits 4-6-5 or in groups of four
    kDiners = 4,   // writes its 14 digits 4-6-4 or in groups of four
};
struct IssuerRange {
    unsigned low, high;  // the first four digits
    CardLengths lengths;
    std::uint8_t flags;
};
constexpr CardLengths kVisaLengths = lengths(13, 13) | lengths(16, 16) | lengths(19, 19);
constexpr CardLengths kVerveLengths = lengths(16, 16) | lengths(18, 19);
constexpr IssuerRange kIssuerRanges[] = {
    {1000, 1999, lengths(15, 15), kBlanket},  // UATP
    {2200, 2204, lengths(16, 19), 0},         // Mir
    {2205, 2205, lengths(16, 16), 0},         // BORICA
    {2221, 2720, lengths(16, 16), 0},         // Mastercard
    {3000, 3059, lengths(14, 19), kDiners},   // Diners Club 300-305
    {3095, 3095, lengths(14, 19), kDiners},   // Diners Club
    {3400, 3499, lengths(15, 15), kAmex},     // American Express
    {3528, 3589, lengths(16, 19), 0},         // JCB (RuPay's 353 and 356 issue 16)
    {3600, 3699, lengths(14, 19), kDiners},   // Diners Club
    {3700, 3799, lengths(15, 15), kAmex},     // American Express
    {3800, 3999, lengths(14, 19), kDiners},   // Diners Club 38 and 39
    {4000, 4999, kVisaLengths, 0},            // Visa (Elo's and Dankort's there issue 16)
    {5000, 5099, lengths(13, 19), kBlanket},  // Maestro 50
    {5018, 5018, lengths(13, 19), 0},         // Maestro
    {5019, 5019, lengths(16, 16), 0},         // Dankort
    {5020, 5020, lengths(13, 19), 0},         // Maestro
    {5038, 5038, lengths(13, 19), 0},         // Maestro
    {5041, 5041, lengths(16, 16), 0},         // Elo 504175
    {5060, 5061, kVerveLengths, 0},           // Verve 506099-506198
    {5066, 5067, lengths(16, 16), 0},         // Elo 506699-506778
    {5078, 5079, kVerveLengths, 0},           // Verve 507865-507964
    {5080, 5089, lengths(16, 16), 0},         // RuPay
    {5090, 5099, lengths(16, 16), 0},         // Elo
    {5100, 5599, lengths(16, 16), 0},         // Mastercard
    {5600, 6999, lengths(13, 19), kBlanket},  // Maestro 56-69
    {5614, 5614, lengths(16, 16), 0},         // Uzcard
    {5893, 5893, lengths(13, 19), 0},         // Maestro
    {6000, 6099, lengths(16, 16), 0},         // RuPay
    {6011, 6011, lengths(16, 19), 0},         // Discover
    {6200, 6299, lengths(16, 19), 0},         // UnionPay (Discover's 622126-622925, Elo's 627780)
    {6304, 6304, lengths(13, 19), 0},         // Maestro
    {6362, 6363, lengths(16, 16), 0},         // Elo 636297, 636368
    {6440, 6599, lengths(16, 19), 0},         // Discover 644-649 and 65 (RuPay, Troy, Elo and Verve there)
    {6759, 6759, lengths(13, 19), 0},         // Maestro
    {6761, 6763, lengths(13, 19), 0},         // Maestro
    {8100, 8299, lengths(16, 16), 0},         // RuPay
    {8600, 8600, lengths(16, 16), 0},         // Uzcard
    {9792, 9792, lengths(16, 16), 0},         // Troy
    {9860, 9860, lengths(16, 16), 0},         // Humo
};

// What each four-digit prefix issues, looked up once per number (30 KB): the lengths under every range, the
// lengths under the ranges narrower than a blanket one, and the groupings of American Express and Diners Club.
struct Issued {
    CardLengths any = 0;
    CardLengths narrow = 0;
    std::uint8_t flags = 0;
};
constexpr std::size_t kPrefixes = 10000;
constexpr std::array<Issued, kPrefixes> kIssued = [] {
    std::array<Issued, kPrefixes> table{};
    for (const IssuerRange& r : kIssuerRanges) {
        for (unsigned p = r.low; p <= r.high; ++p) {
            table[p].any |= r.lengths;
            if (!(r.flags & kBlanket)) table[p].narrow |= r.lengths;
            table[p].flags |= r.flags & (kAmex | kDiners);
        }
    }
    return table;
}();

bool issued(CardLengths issued_here, std::size_t digits) {
    return digits >= kMinCardDigits && digits <= kMaxCardDigits && ((issued_here >> (digits - kMinCardDigits)) & 1);
}

// True when the digits of [begin, end), whatever separates them, are a card number: a length and prefix a network
// issues, and the Luhn check. `begin` holds a digit.
bool card_number(const unsigned char* s, std::size_t begin, std::size_t end) {
    unsigned prefix = 0;
    std::size_t digits = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (!is_digit(s[i])) continue;
        if (digits < kPrefixDigits) prefix = prefix * 10 + (s[i] - '0');
        if (++digits == kPrefixDigits && kIssued[prefix].any == 0) return false;
    }
    return digits >= kPrefixDigits && issued(kIssued[prefix].any, digits) && luhn_valid(s, begin, end);
}

// The groups a card number is written in, besides one solid group: with a hyphen or a dot between them (one word),
// or with one blank or non-breaking space (groups of a row). Longest first where one extends another. The 15- and
// 14-digit ones are American Express's and Diners Club's ways: another network's number of that length is written
// solid.
constexpr std::size_t kMaxCardGroups = 5;
constexpr std::size_t kLongestGroup = 6;
constexpr std::size_t kGroup = 4;  // the groups most numbers are written in
constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);
struct CardGrouping {
    std::size_t count;
    std::size_t widths[kMaxCardGroups];
    std::uint8_t network;  // 0: any network issuing that many digits; else only the network of that flag
};
constexpr CardGrouping kCardGroupings[] = {
    {5, {4, 4, 4, 4, 3}, 0},     // 19 digits
    {4, {4, 4, 4, 4}, 0},        // 16 digits
    {3, {4, 6, 5}, kAmex},       // 15 digits
    {3, {4, 6, 4}, kDiners},     // 14 digits
    {4, {4, 4, 4, 3}, kAmex},    // 15 digits in groups of four
    {4, {4, 4, 4, 2}, kDiners},  // 14 digits in groups of four
};
constexpr std::size_t kGroupings = std::size(kCardGroupings);

constexpr std::size_t grouping_digits(const CardGrouping& g) {
    std::size_t digits = 0;
    for (std::size_t k = 0; k < g.count; ++k) digits += g.widths[k];
    return digits;
}

// The groupings as a row's groups are matched against them: the widths of the groups from a start, three bits each
// (a group has at most six digits), and the length the number has.
constexpr unsigned kWidthBits = 3;
struct RowGrouping {
    std::uint32_t shape;
    std::uint32_t mask;
    CardLengths length;
};
constexpr std::array<RowGrouping, kGroupings> kRowGroupings = [] {
    std::array<RowGrouping, kGroupings> out{};
    for (std::size_t g = 0; g < kGroupings; ++g) {
        const CardGrouping& grouping = kCardGroupings[g];
        for (std::size_t k = 0; k < grouping.count; ++k) {
            out[g].shape |= static_cast<std::uint32_t>(grouping.widths[k]) << (kWidthBits * k);
            out[g].mask |= ((1u << kWidthBits) - 1) << (kWidthBits * k);
        }
        out[g].length = lengths(grouping_digits(grouping), grouping_digits(grouping));
    }
    return out;
}();

// The widths of the first two groups of every grouping (a row grouping's shape's low six bits), as bits of one
// mask: a number whose first two parts are no grouping's ("2024-01-15") is written in none.
constexpr std::uint32_t kFirstTwoWidths = (1u << (2 * kWidthBits)) - 1;
static_assert(kFirstTwoWidths < 64);
constexpr std::uint64_t kGroupingStarts = [] {
    std::uint64_t mask = 0;
    for (const RowGrouping& g : kRowGroupings) mask |= std::uint64_t{1} << (g.shape & kFirstTwoWidths);
    return mask;
}();

// The four digits at `p`.
unsigned prefix_at(const unsigned char* p) {
    return (p[0] - '0') * 1000u + (p[1] - '0') * 100u + (p[2] - '0') * 10u + (p[3] - '0');
}

// True when a number of grouping `g` whose first four digits are `prefix` could have been issued: its prefix issues
// its length (under the narrower ranges alone with `narrow`), in that grouping. The Luhn check is the caller's.
bool issued_grouped(unsigned prefix, std::size_t g, bool narrow) {
    const Issued& here = kIssued[prefix];
    return (here.flags & kCardGroupings[g].network) == kCardGroupings[g].network &&
           ((narrow ? here.narrow : here.any) & kRowGroupings[g].length) != 0;
}

// The groupings (bits of kCardGroupings' indexes) a number whose first four digits are the index could have been
// issued in, under every range and under the narrower ranges alone: most four digits fit none, and are passed over
// before the groups after them are looked at.
struct GroupingsIssued {
    std::uint8_t any = 0;
    std::uint8_t narrow = 0;
};
constexpr std::array<GroupingsIssued, kPrefixes> kGroupingsIssued = [] {
    // As issued_grouped says, with each prefix's entry read once (cheap enough for every compiler's constexpr limit).
    std::array<GroupingsIssued, kPrefixes> table{};
    for (std::size_t p = 0; p < kPrefixes; ++p) {
        const Issued here = kIssued[p];
        if (here.any == 0) continue;
        unsigned any = 0, narrow = 0;
        for (std::size_t g = 0; g < kGroupings; ++g) {
            const std::uint8_t network = kCardGroupings[g].network;
            if ((here.flags & network) != network) continue;
            const CardLengths length = kRowGroupings[g].length;
            if (here.any & length) any |= 1u << g;
            if (here.narrow & length) narrow |= 1u << g;
        }
        table[p] = {static_cast<std::uint8_t>(any), static_cast<std::uint8_t>(narrow)};
    }
    return table;
}();

bool is_ascii_letter(unsigned char b) { return static_cast<unsigned char>((b | 0x20) - 'a') < 26; }
bool is_upper(unsigned char b) { return static_cast<unsigned char>(b - 'A') < 26; }

// The separators between the words of a stretch: a blank or a non-breaking space (U+00A0, two bytes).
std::size_t separator_len(const unsigned char* s, std::size_t i, std::size_t stop) {
    if (i >= stop) return 0;
    if (s[i] == ' ') return 1;
    return s[i] == 0xC2 && i + 1 < stop && s[i + 1] == 0xA0 ? 2 : 0;
}

// A word of a stretch, [begin, end): digits, hyphens and dots between digits, up to a separator, a cut or the
// stretch's last digit (up to its own last digit before a cut). A cut is a byte that joins nothing: a dot that does
// not stand between two digits (a full stop), a byte of a non-breaking space without the other; the numbers on each
// side of it are read apart. Read once, with what the rules ask of it: its parts are the runs of digits between its
// joiners.
struct Word {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t first_end = 0;   // the end of its first part
    std::size_t last_begin = 0;  // the start of its last part
    std::uint32_t shape = 0;     // the widths of its first parts (up to kLongestGroup + 1), kWidthBits each
    std::uint8_t parts = 0;      // counted up to kMaxCardGroups + 1
    std::int8_t grouping = -1;   // the card grouping its parts are written in, with one kind of joiner
    bool joins_row = false;      // one separator after the word before it, nothing cut between them
    bool hyphens = false;        // joined by hyphens
    bool dots = false;           // joined by dots
    bool short_parts = true;     // every part has one to six digits
    bool long_part = false;      // a part has 13 to 19 digits
    // Numbers of one to six digits joined by hyphens ("2024-01-15", "555-123-4567", "0826-123"), neither a social-
    // security number nor written in a card's groups: its first part may end a row before it ("4111 1111 1111
    // 1111-0826"), its last part begin one after it ("ref=2024-4111 1111 1111 1111").
    bool hyphenated_numbers = false;
    bool is_group = false;  // one to six digits

    std::size_t size() const { return end - begin; }
    bool solid() const { return !hyphens && !dots; }
    static constexpr std::uint32_t kSsnShape = 3u | 2u << kWidthBits | 4u << (2 * kWidthBits);
    bool ssn() const {
        return hyphens && !dots && parts == 3 && shape == kSsnShape;
    }
    // Whether the word is the next group of a row that the word before it is in.
    bool continues_row() const { return joins_row && (is_group || hyphenated_numbers); }
};

// The words of one stretch, each read once: `next` moves to the next one, `peek` reads the one after the current one
// ahead. A word returned stays valid until the next call to `next`.
class Words {
public:
    Words(const unsigned char* s, std::size_t start, std::size_t stop) : s_(s), stop_(stop), pos_(start) {}

    // The word after the current one, or null at the stretch's end.
    const Word* peek() {
        if (!peeked_) {
            ahead_ = read(slot_[current_ ^ 1]);
            peeked_ = true;
        }
        return ahead_ ? &slot_[current_ ^ 1] : nullptr;
    }
    // When the next word is one to six digits one separator after the current word (nothing peeked yet), moves past it
    // and returns true with its extent, without reading it as a word.
    // With `before`, only a group that begins before it.
    bool next_plain_group(std::size_t& begin, std::size_t& end, std::size_t before = std::numeric_limits<std::size_t>::max()) {
        if (peeked_) return false;
        const unsigned char* s = s_;
        const std::size_t stop = stop_;
        const std::size_t sep = separator_len(s, pos_, stop);
        if (sep == 0) return false;
        std::size_t i = pos_ + sep;
        const std::size_t first = i;
        while (i < stop && i - first <= kLongestGroup && is_digit(s[i])) ++i;
        if (i == first || i - first > kLongestGroup) return false;
        if (i < stop && separator_len(s, i, stop) == 0) return false;  // a joiner, or a cut: read as a word
        if (first >= before) return false;
        begin = first;
        end = pos_ = i;
        return true;
    }
    // Moves to the next word and returns it, or null at the stretch's end.
    const Word* next() {
        const Word* w = peek();
        if (w != nullptr) {
            current_ ^= 1;
            peeked_ = false;
        }
        return w;
    }

private:
    bool read(Word& w) {
        const unsigned char* s = s_;
        const std::size_t stop = stop_;
        std::size_t pos = pos_;
        // Separators and cuts up to the word; hyphens after a cut (or at the stretch's start) only separate.
        std::size_t separators = 0;
        bool cut = first_;
        first_ = false;
        while (pos < stop && !is_digit(s[pos])) {
            if (const std::size_t sep = separator_len(s, pos, stop)) {
                ++separators;
                pos += sep;
            } else if (s[pos] == '-' && !cut) {
                break;
            } else {
                cut = true;
                ++pos;
            }
        }
        pos_ = pos;
        if (pos >= stop) return false;
        w.joins_row = !cut && separators == 1;
        // Most words are digits alone.
        const std::size_t begin = pos;
        while (pos < stop && is_digit(s[pos])) ++pos;
        if (pos == stop || (s[pos] != '-' && (s[pos] != '.' || pos + 1 >= stop || !is_digit(s[pos + 1])))) {
            const std::size_t width = pos - begin;
            w.begin = w.last_begin = begin;
            w.end = w.first_end = pos_ = pos;
            w.shape = static_cast<std::uint32_t>(std::min(width, kLongestGroup + 1));
            w.parts = 1;
            w.grouping = -1;
            w.hyphens = w.dots = w.hyphenated_numbers = false;
            w.short_parts = w.is_group = width <= kLongestGroup;
            w.long_part = width - kMinCardDigits <= kMaxCardDigits - kMinCardDigits;
            return true;
        }
        if (pos - begin == 3 && ssn_after(s, pos, stop)) {
            // A social-security number written in full ("123-45-6789"): read as scan_parts would read it.
            w.begin = begin;
            w.first_end = pos;
            w.last_begin = pos + 4;
            w.end = pos_ = pos + 8;
            w.shape = Word::kSsnShape;
            w.parts = 3;
            w.grouping = -1;
            w.hyphens = true;
            w.dots = w.long_part = w.hyphenated_numbers = w.is_group = false;
            w.short_parts = true;
            return true;
        }
        bool cut_after = false;
        pos_ = scan_parts(s, begin, pos, stop, w, cut_after);
        // Hyphens after its last digit are the word's unless no digit comes before the next cut (or the stretch's
        // end): they only separate its last number from what follows. Then it is read again without them.
        std::size_t last_digit = w.end;
        if (w.hyphens) {
            while (last_digit > w.begin && !is_digit(s[last_digit - 1])) --last_digit;
        }
        if (last_digit != w.end && last_digit != w.begin) {
            bool cut_next = cut_after;
            std::size_t i = pos_;
            while (!cut_next && i < stop && !is_digit(s[i])) {
                const std::size_t sep = separator_len(s, i, stop);
                cut_next = sep == 0 && s[i] != '-';
                i += sep != 0 ? sep : 1;
            }
            if (cut_next || i >= stop) scan_parts(s, w.begin, w.begin, last_digit, w, cut_after);
        }
        return true;
    }

    // True when "-DD-DDDD" stands at `pos`, and neither a digit nor a joiner after it.
    static bool ssn_after(const unsigned char* s, std::size_t pos, std::size_t stop) {
        if (stop - pos < 8 || s[pos] != '-' || s[pos + 3] != '-') return false;
        for (const std::size_t i : {1, 2, 4, 5, 6, 7}) {
            if (!is_digit(s[pos + i])) return false;
        }
        return pos + 8 == stop || (!is_digit(s[pos + 8]) && s[pos + 8] != '-' && s[pos + 8] != '.');
    }

    // Reads the word from `begin` (a digit or a hyphen; its digits up to `pos` read already) up to a separator, a cut
    // or `stop`, with its parts, into `w`; returns where it ends, and sets `cut_after` when a cut ends it.
    static std::size_t scan_parts(const unsigned char* s, std::size_t begin, std::size_t pos, std::size_t stop, Word& w,
                                  bool& cut_after) {
        std::uint32_t shape = 0;
        unsigned parts = 0;
        bool hyphens = false, dots = false, short_parts = true, long_part = false;
        std::size_t part = begin, first_end = begin;
        for (;;) {
            while (pos < stop && is_digit(s[pos])) ++pos;
            const std::size_t width = pos - part;
            if (parts == 0) first_end = pos;
            if (parts < kMaxCardGroups) {
                shape |= static_cast<std::uint32_t>(std::min(width, kLongestGroup + 1)) << (kWidthBits * parts);
            }
            parts += parts <= kMaxCardGroups ? 1 : 0;
            short_parts = short_parts && width - 1 < kLongestGroup;
            long_part = long_part || width - kMinCardDigits <= kMaxCardDigits - kMinCardDigits;
            if (pos >= stop) break;
            const unsigned char b = s[pos];
            if (b == '-') {
                hyphens = true;
            } else if (b == '.' && width != 0 && pos + 1 < stop && is_digit(s[pos + 1])) {
                dots = true;
            } else {
                cut_after = separator_len(s, pos, stop) == 0;
                break;
            }
            part = ++pos;
        }
        w.begin = begin;
        w.end = pos;
        w.first_end = first_end;
        w.last_begin = part;
        w.shape = shape;
        w.parts = static_cast<std::uint8_t>(parts);
        w.hyphens = hyphens;
        w.dots = dots;
        w.short_parts = short_parts;
        w.long_part = long_part;
        w.grouping = -1;
        if (hyphens != dots && parts >= 3 && parts <= kMaxCardGroups && ((kGroupingStarts >> (shape & kFirstTwoWidths)) & 1) != 0) {
            for (std::size_t g = 0; g < kGroupings; ++g) {
                if (kCardGroupings[g].count == parts && shape == kRowGroupings[g].shape) {
                    w.grouping = static_cast<std::int8_t>(g);
                }
            }
        }
        w.hyphenated_numbers = hyphens && !dots && short_parts && parts >= 2 && !w.ssn() && w.grouping < 0;
        w.is_group = !hyphens && !dots && short_parts;
        return pos;
    }

    const unsigned char* s_;
    std::size_t stop_;
    std::size_t pos_;
    bool first_ = true;
    Word slot_[2];
    unsigned current_ = 0;
    bool peeked_ = false;
    bool ahead_ = false;
};

// The cards of a word joined by hyphens or dots: written in a card's groups (the number), or numbers joined by
// hyphens of which one has 13 to 19 digits ("4111111111111111-1227", "2024-4111111111111111": each such number).
void joined_cards(const unsigned char* s, const Word& w, FindingSpans& out) {
    if (w.grouping >= 0) {
        if (issued_grouped(prefix_at(s + w.begin), static_cast<std::size_t>(w.grouping), false) &&
            luhn_valid(s, w.begin, w.end)) {
            out.push_back({w.begin, w.end, CredentialKind::CreditCardLuhn});
        }
        return;
    }
    if (!w.long_part || w.dots) return;
    for (std::size_t i = w.begin; i < w.end; ++i) {
        const std::size_t part = i;
        while (i < w.end && is_digit(s[i])) ++i;
        const std::size_t len = i - part;
        if (len >= kMinCardDigits && len <= kMaxCardDigits && card_number(s, part, i)) {
            out.push_back({part, i, CredentialKind::CreditCardLuhn});
        }
    }
}

// IBANs: the two letters of a country, two check digits and the account's digits, as many characters as the country's
// IBANs have (15 to 34), printed in groups of four characters or solid. The whole, read with its first four
// characters moved to its end and its letters as numbers (A = 10, ..., Z = 35), leaves 1 divided by 97. An account
// number a card's rules would take for one card or more ("DK5000400440116243", "FR76 3000 6000 0112 3456 7890 189")
// is told by its check digits, or by its country's length (examples and test data carry made-up check digits).
constexpr std::size_t kMinIbanDigits = 13;
constexpr std::size_t kMaxIbanDigits = 32;

// The length of the IBANs of each country of the IBAN registry, by its two letters (0: none).
constexpr std::string_view kIbanLengths =
    "AD24AE23AL28AT20AZ28BA20BE16BG22BH22BI27BR29BY28CH21CR22CY28CZ24DE22DJ27DK18DO28EE20EG29ES24FI18FK18FO18FR27"
    "GB22GE22GI23GL18GR27GT28HR21HU28IE22IL23IQ23IS26IT27JO30KW30KZ20LB28LC32LI21LT20LU20LV21LY25MC27MD24ME22MK19"
    "MN20MR27MT31MU30NI28NL18NO15OM23PK24PL28PS29PT25QA29RO24RS22RU33SA24SC31SD18SE24SI19SK24SM27SO23ST25SV28TL23"
    "TN24TR26UA29VA22VG24XK20YE30";
constexpr std::size_t kLetters = 26;
constexpr std::array<std::uint8_t, kLetters * kLetters> kIbanLength = [] {
    std::array<std::uint8_t, kLetters * kLetters> table{};
    for (std::size_t i = 0; i + 4 <= kIbanLengths.size(); i += 4) {
        const auto length = (kIbanLengths[i + 2] - '0') * 10 + (kIbanLengths[i + 3] - '0');
        table[(kIbanLengths[i] - 'A') * kLetters + (kIbanLengths[i + 1] - 'A')] = static_cast<std::uint8_t>(length);
    }
    return table;
}();

// The country whose two upper-case letters stand right before `start` (and no letter before them). False when there
// are none.
struct Country {
    unsigned number = 0;     // the letters as a number: "DK" is 1320
    std::size_t length = 0;  // the characters of its IBANs, 0 for a country outside the registry
};
bool country_before(const unsigned char* s, std::size_t start, Country& out) {
    if (start < 2 || !is_upper(s[start - 1]) || !is_upper(s[start - 2])) return false;
    if (start > 2 && is_ascii_letter(s[start - 3])) return false;
    const unsigned first = s[start - 2] - 'A', second = s[start - 1] - 'A';
    out = {(first + 10) * 100 + second + 10, kIbanLength[first * kLetters + second]};
    return true;
}

// Tells where an IBAN that starts with the stretch's first digit ends, one group boundary at a time.
class IbanCheck {
public:
    explicit IbanCheck(const Country& country) : country_(country) {}
    // Adds the digits of [begin, end); false once the text is longer than any IBAN.
    bool add(const unsigned char* s, std::size_t begin, std::size_t end) {
        if (digits_ + (end - begin) > kMaxIbanDigits) return false;
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned d = s[i] - '0';
            if (++digits_ <= 2) {
                check_ = check_ * 10 + d;
            } else {
                rest_ = rest_ * 10 + d;
                if (rest_ >= kReduceAt) rest_ %= 97;  // a division every twelve digits or so, not every digit
            }
        }
        return true;
    }
    // True when the digits added so far end an IBAN by its check digits.
    bool checked() const {
        if (digits_ < kMinIbanDigits) return false;
        const std::uint64_t with_country = (rest_ % 97 * 10000 + country_.number) % 97;
        return (with_country * 100 + check_) % 97 == 1;
    }
    // True when the digits added so far, after the letters, are as many characters as the country's IBANs.
    bool country_length() const { return country_.length != 0 && digits_ + 2 == country_.length; }

private:
    Country country_;
    unsigned check_ = 0;
    static constexpr std::uint64_t kReduceAt = 1'000'000'000'000'000;
    std::uint64_t rest_ = 0;
    std::size_t digits_ = 0;
};

// Where the IBAN whose first digit is the word's ends, after the country's letters: nothing (the word's start) when
// there is none. Solid, the word is one by its check digits or its country's length. In groups (the check digits,
// then groups of four digits up to one of one to four), it ends at the last group whose check digits say so, else at
// the one that makes the country's length. Reads no further than an IBAN's 32 digits.
std::size_t iban_end(Words words, const unsigned char* s, const Word& w, const Country& country) {
    IbanCheck iban(country);
    if (!w.solid()) return w.begin;
    if (w.size() > kLongestGroup) {
        return iban.add(s, w.begin, w.end) && (iban.checked() || iban.country_length()) ? w.end : w.begin;
    }
    constexpr std::size_t kCheckDigits = 2;
    if (w.size() != kCheckDigits) return w.begin;
    std::size_t found = w.begin, by_length = w.begin;
    for (Word g = w;;) {
        if (!iban.add(s, g.begin, g.end)) break;
        if (iban.checked()) found = g.end;
        if (iban.country_length()) by_length = g.end;
        if (g.size() < kGroup && g.begin != w.begin) break;
        if (std::size_t b = 0, e = 0; words.next_plain_group(b, e)) {
            if (e - b > kGroup) break;
            g.begin = b;
            g.end = e;
            continue;
        }
        const Word* next = words.peek();
        if (next == nullptr || !next->joins_row || !next->is_group || next->size() > kGroup) break;
        g = *next;
        words.next();
    }
    return found != w.begin ? found : by_length;
}

// A group of a row, with what the card rules ask of it. `joined` marks the first or last part of hyphenated numbers
// (its other parts stand beside the row).
struct Group {
    std::size_t begin;
    std::size_t end;
    std::uint8_t width;
    bool joined;
    std::int8_t card;  // the first grouping a card starts here in (every range); kGroupings when none; -1 unknown
    bool summed;       // the two sums below are worked out
    // The Luhn sum of its digits as the last digits of a number (six digits at most: 54 at most), with its last digit
    // in a place not doubled, and in a place doubled.
    std::uint8_t luhn_undoubled;
    std::uint8_t luhn_doubled;
};

Group group_of(std::size_t begin, std::size_t end, bool joined) {
    return {begin, end, static_cast<std::uint8_t>(end - begin), joined, -1, false, 0, 0};
}

// The Luhn sums of two digits "ab" (index 10a + b) as the last digits of a number: with b in a place not doubled
// (b + 2a, digits summed), and in a place doubled (2b, digits summed, + a).
constexpr unsigned char kDoubledDigit[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
constexpr std::array<std::uint8_t, 100> kPairUndoubled = [] {
    std::array<std::uint8_t, 100> out{};
    for (unsigned a = 0; a < 10; ++a) {
        for (unsigned b = 0; b < 10; ++b) out[a * 10 + b] = static_cast<std::uint8_t>(b + kDoubledDigit[a]);
    }
    return out;
}();
constexpr std::array<std::uint8_t, 100> kPairDoubled = [] {
    std::array<std::uint8_t, 100> out{};
    for (unsigned a = 0; a < 10; ++a) {
        for (unsigned b = 0; b < 10; ++b) out[a * 10 + b] = static_cast<std::uint8_t>(kDoubledDigit[b] + a);
    }
    return out;
}();

// Works out the group's Luhn sums, once, two digits at a time.
void sum_digits(const unsigned char* s, Group& g) {
    if (g.summed) return;
    unsigned plain = 0, doubled = 0;
    std::size_t i = g.end;
    for (; i >= g.begin + 2; i -= 2) {  // the last digit of each pair in a place not doubled, then doubled
        const unsigned pair = (s[i - 2] - '0') * 10u + (s[i - 1] - '0');
        plain += kPairUndoubled[pair];
        doubled += kPairDoubled[pair];
    }
    if (i > g.begin) {
        const unsigned first = s[i - 1] - '0';
        plain += first;
        doubled += kDoubledDigit[first];
    }
    g.luhn_undoubled = static_cast<std::uint8_t>(plain);
    g.luhn_doubled = static_cast<std::uint8_t>(doubled);
    g.summed = true;
}

// True when the group of four is an expiry written MMYY (a month 01-12 first) or a year (19YY, 20YY).
bool expiry_or_year(const unsigned char* s, const Group& g) {
    const unsigned high = (s[g.begin] - '0') * 10u + (s[g.begin + 1] - '0');
    return (high >= 1 && high <= 12) || high == 19 || high == 20;
}

// True when the group is the month of an expiry written MM/YY or MM/YYYY: two digits 01-12, a slash right after
// them, then two or four digits and no more.
bool month_of_expiry(const unsigned char* s, std::size_t n, const Group& g) {
    if (g.width != 2 || g.end + 1 >= n || s[g.end] != '/') return false;
    const unsigned month = (s[g.begin] - '0') * 10u + (s[g.begin + 1] - '0');
    std::size_t year = g.end + 1;
    while (year < n && year - (g.end + 1) <= 4 && is_digit(s[year])) ++year;
    const std::size_t year_digits = year - (g.end + 1);
    return month >= 1 && month <= 12 && (year_digits == 2 || year_digits == 4);
}

// The cards of the row of groups one separator apart that goes on from `first`, a group of four, as the contract of
// digit_runs says; `after_other` when groups that are not four digits come before it in the row (no card's, and
// none of four among them). Its further groups are taken from `words` (but for hyphenated numbers that end it, left
// for the caller to read).
// Each group is read once, into a ring holding the groups a decision looks at; each start tries the groupings from
// it once, and whether a card starts at a group is worked out once: linear in the row's length.
void row_cards(const unsigned char* s, std::size_t n, Words& words, const Group& first, bool after_other,
               FindingSpans& out) {
    const std::size_t mark = out.size();

    // A decision at group k reads the two groups before it, the card's (five at most), the group after it and the
    // card that may start at that one or the next: up to k + 10.
    constexpr std::size_t kBehind = 2;
    constexpr std::size_t kAhead = 10;
    constexpr std::size_t kRing = 16;
    static_assert(kRing >= kBehind + 1 + kAhead && (kRing & (kRing - 1)) == 0);
    Group ring[kRing];
    ring[0] = first;
    std::size_t read = 1;  // groups read
    bool more = true;
    std::size_t first_short = kNoGroup;  // the first group that is not four digits
    const auto at = [&](std::size_t i) -> Group& { return ring[i % kRing]; };
    const auto width = [&](std::size_t i) -> std::size_t { return at(i).width; };
    const auto fill = [&](std::size_t upto) {
        while (more && read <= upto) {
            if (std::size_t b = 0, e = 0; (read == 1 || !at(read - 1).joined) && words.next_plain_group(b, e)) {
                at(read++) = group_of(b, e, false);
                continue;
            }
            const Word* next = at(read - 1).joined && read > 1 ? nullptr : words.peek();
            more = next != nullptr && next->continues_row();
            if (!more) break;
            if (next->is_group) {
                at(read) = group_of(next->begin, next->end, false);
                words.next();
            } else {
                at(read) = group_of(next->begin, next->first_end, true);
            }
            ++read;
        }
    };

    // The first grouping from `from` on (an index of kCardGroupings) in which the groups from `k` on (a group of four)
    // are a card, under the narrower ranges alone with `narrow`; kGroupings when none.
    const auto fitting = [&](std::size_t k, std::size_t from, bool narrow) -> std::size_t {
        const GroupingsIssued& starts = kGroupingsIssued[prefix_at(s + at(k).begin)];
        const unsigned possible = narrow ? starts.narrow : starts.any;
        if (possible == 0) return kGroupings;
        // The groupings the widths of the groups from `k` on fit, longest first (bits of kCardGroupings' indexes).
        const auto w = [&](std::size_t j) -> std::size_t { return k + j < read ? width(k + j) : 0; };
        unsigned fits = 0;
        if (w(1) == kLongestGroup) {
            fits = w(2) == 5 ? 1u << 2 : w(2) == 4 ? 1u << 3 : 0;
        } else if (w(1) == kGroup && w(2) == kGroup) {
            fits = w(3) == kGroup ? (w(4) == 3 ? 1u << 0 : 0) | 1u << 1 : w(3) == 3 ? 1u << 4 : w(3) == 2 ? 1u << 5 : 0;
        }
        fits &= possible & ~((1u << from) - 1);
        for (; fits != 0; fits &= fits - 1) {
            const auto g = static_cast<std::size_t>(std::countr_zero(fits));
            unsigned sum = 0;
            bool doubled = false;  // the place of the last digit of the group at hand
            for (std::size_t j = k + kCardGroupings[g].count; j-- > k;) {
                Group& group = at(j);
                sum_digits(s, group);
                sum += doubled ? group.luhn_doubled : group.luhn_undoubled;
                doubled = doubled != (group.width % 2 == 1);
            }
            if (sum % 10 == 0) return g;
        }
        return kGroupings;
    };
    // The first grouping (every range) a card starts at group `k` in, kGroupings when none.
    const auto card_from = [&](std::size_t k) {
        Group& here = at(k);
        if (here.card < 0) here.card = static_cast<std::int8_t>(width(k) == kGroup ? fitting(k, 0, false) : kGroupings);
        return static_cast<std::size_t>(here.card);
    };
    const auto card_at = [&](std::size_t k) { return k < read && card_from(k) != kGroupings; };

    std::size_t reported_end = 0;  // one past the last group of the cards reported so far
    for (std::size_t k = 0;; ++k) {
        fill(k + kAhead);
        if (k >= read) break;
        if (width(k) != kGroup) {
            if (first_short == kNoGroup) first_short = k;
            continue;
        }

        // The groups before the card: at most one group of four of its own right before it (not in a card read
        // before), and that one only as a number beside another (a phone number's last group, hyphenated numbers)
        // or alone at the start of the row (a terminal id, a year, an order number, an expiry), where the card must
        // have a narrower prefix than a blanket range's.
        bool narrow = false;
        if (k > 0 && width(k - 1) == kGroup && k - 1 >= reported_end) {
            const bool owned = (k == 1 && (first.joined || after_other)) ||
                               (k >= 2 && (width(k - 2) != kGroup || k - 2 < reported_end));
            if (!owned && k >= 2) continue;
            narrow = !owned;
        }
        for (std::size_t g = narrow ? fitting(k, 0, true) : card_from(k); g < kGroupings;
             g = fitting(k, g + 1, narrow)) {
            const std::size_t e = k + kCardGroupings[g].count;  // the first group after the card
            // The groups after the card (when it ends with a group of four): another card, or at most one group of
            // four of its own, beside another number (a CVV, MM/YY, the rest of a date, hyphenated numbers) or
            // another card, or alone at the row's end as an expiry (MMYY) or a year.
            bool after = e >= read || width(e - 1) != kGroup || width(e) != kGroup || card_at(e);
            if (!after) {
                after =
                    e + 1 >= read ? at(e).joined || expiry_or_year(s, at(e)) : width(e + 1) != kGroup || card_at(e + 1);
            }
            if (!after) continue;
            out.push_back({at(k).begin, at(e - 1).end, CredentialKind::CreditCardLuhn});
            reported_end = std::max(reported_end, e);
            break;
        }
    }

    // One number written in groups of four with a shorter last group, 21 digits or more (a parcel's tracking number,
    // "9400 0967 9290 8100 3390 75"): its last group is no card's expiry or CVV, so its cards are not cards, unless
    // that group ends one (a Diners Club number in groups of four) or is the month of an MM/YY.
    const std::size_t last = read - 1;
    constexpr std::size_t kTrackingFours = 5;
    constexpr std::size_t kLongestTrackingTail = 2;
    const bool tracking = first_short == last && last >= kTrackingFours && width(last) <= kLongestTrackingTail &&
                          !after_other && !first.joined && !at(last).joined &&
                          !(out.size() > mark && out.back().end == at(last).end) && !month_of_expiry(s, n, at(last));
    if (tracking) out.resize(mark);
}

// The cards of the row that starts with `first`. Every card starts with a group of four, so the groups before the
// row's first group of four are only read past; the card rules start there.
void row_from(const unsigned char* s, std::size_t n, Words& words, Group first, FindingSpans& out) {
    bool after_other = false;
    while (first.width != kGroup) {
        const Word* next = words.peek();
        if (next == nullptr || !next->continues_row() || !next->is_group) return;  // no group of four, or one alone
        first = group_of(next->begin, next->end, false);
        after_other = true;
        words.next();
    }
    row_cards(s, n, words, first, after_other, out);
}

// True when [begin, end) holds four digits in a row. Every number reported has them (a card's first group, an SSN's
// last, a card written solid): a stretch of shorter numbers ("1 23-4 5") holds none, and is not read word by word.
bool has_four_digits_in_a_row(const unsigned char* s, std::size_t begin, std::size_t end) {
    // Four digits in a row cover a probe at every fourth byte: only the digits around a probe are counted.
    for (std::size_t probe = begin + 3; probe < end; probe += 4) {
        if (!is_digit(s[probe])) continue;
        std::size_t first = probe;
        while (first > begin && probe - first < 3 && is_digit(s[first - 1])) --first;
        std::size_t last = probe + 1;
        while (last < end && last - first < 4 && is_digit(s[last])) ++last;
        if (last - first >= 4) return true;
    }
    return false;
}

// The social-security and card numbers of the stretch [begin, end) of digits, blanks, non-breaking spaces, hyphens
// and dots, as the contract of digit_runs says.
void numbers_in(const unsigned char* s, std::size_t n, std::size_t begin, std::size_t end, FindingSpans& out) {
    // Up to the stretch's last digit: what follows only separates it from the next words.
    const std::size_t start = skip_until(s, end, begin, text::kDigit);
    std::size_t stop = end;
    while (stop > start && !is_digit(s[stop - 1])) --stop;
    Words words(s, start, stop);
    Country country;
    const bool after_country = country_before(s, start, country);
    while (const Word* current = words.next()) {
        const Word& w = *current;
        if (const std::size_t account = w.begin == start && after_country ? iban_end(words, s, w, country) : w.begin;
            account != w.begin) {
            // An account number: nothing in it is a card. Its groups are read past.
            for (;;) {
                if (std::size_t b = 0, e = 0; words.next_plain_group(b, e, account)) continue;
                const Word* next = words.peek();
                if (next == nullptr || next->begin >= account) break;
                words.next();
            }
            continue;
        }
        const Word* after = words.peek();
        const bool row = after != nullptr && after->continues_row();  // a group alone is no card
        // A row's cards start at a group of four: one that starts with a shorter number goes on with plain groups.
        const bool cards_may_follow = row && (after->is_group || w.end - w.last_begin == kGroup);
        if (w.is_group) {
            if (cards_may_follow) row_from(s, n, words, group_of(w.begin, w.end, false), out);
        } else if (w.ssn()) {
            out.push_back({w.begin, w.end, CredentialKind::SsnPattern});
        } else if (!w.solid()) {
            joined_cards(s, w, out);
            if (cards_may_follow && w.hyphenated_numbers) {
                row_from(s, n, words, group_of(w.last_begin, w.end, true), out);
            }
        } else if (w.size() >= kMinCardDigits && w.size() <= kMaxCardDigits && card_number(s, w.begin, w.end)) {
            out.push_back({w.begin, w.end, CredentialKind::CreditCardLuhn});
        }
    }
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
    // A long stretch of short numbers is passed over whole (a short one is read at once).
    constexpr std::size_t kLongStretch = 64;
    for_each_long_run(s, text.size(), text::kDigitRun, kShortestReport, [&](std::size_t begin, std::size_t end) {
        if (end - begin >= kLongStretch && !has_four_digits_in_a_row(s, begin, end)) return;
        numbers_in(s, text.size(), begin, end, out);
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
