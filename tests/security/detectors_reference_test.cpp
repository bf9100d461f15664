// The detectors skip most of the text; these tests compare them with plain
// byte-by-byte walks written straight from their definitions.

#include "security/detectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "security/entropy.h"
#include "security/text_classes.h"

namespace vl::security::detect {
namespace {

using Findings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Findings spans(const FindingSpans& raw) {
    Findings out;
    for (const auto& f : raw) out.emplace_back(f.offset, f.end);
    return out;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_b64(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '/' || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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
        i = j;
    }
    return out;
}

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

std::string digits_of(std::string_view t, std::size_t begin, std::size_t end) {
    std::string digits;
    for (std::size_t i = begin; i < end; ++i) {
        if (is_digit(t[i])) digits += t[i];
    }
    return digits;
}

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

// The networks' issuer prefixes and lengths, as the contract of digit_runs lists them.
bool card(std::string_view t, std::size_t begin, std::size_t end) {
    struct Network {
        std::vector<std::string> prefixes;  // "low-high" over as many digits as they have, or one prefix
        std::vector<std::size_t> lengths;
    };
    static const std::vector<Network> networks = {
        {{"4"}, {13, 16, 19}},
        {{"51-55", "2221-2720"}, {16}},
        {{"34", "37"}, {15}},
        {{"6011", "644-649", "65"}, {16, 17, 18, 19}},
        {{"3528-3589"}, {16, 17, 18, 19}},
        {{"300-305", "36", "38"}, {14, 15, 16, 17, 18, 19}},
        {{"62"}, {16, 17, 18, 19}},
        {{"5018", "5020", "5038", "5893", "6304", "6759", "6761-6763"}, {13, 14, 15, 16, 17, 18, 19}},
        {{"2200-2204"}, {16, 17, 18, 19}},
        {{"508", "60", "81", "82"}, {16}},
    };
    const std::string digits = digits_of(t, begin, end);
    for (const Network& n : networks) {
        if (std::find(n.lengths.begin(), n.lengths.end(), digits.size()) == n.lengths.end()) continue;
        for (const std::string& p : n.prefixes) {
            const std::size_t dash = p.find('-');
            const std::string low = p.substr(0, dash);
            const std::string high = dash == std::string::npos ? low : p.substr(dash + 1);
            const std::string head = digits.substr(0, low.size());
            if (head >= low && head <= high) return luhn(t, begin, end);
        }
    }
    return false;
}

// A word of digits and hyphens written as the lengths of its digit groups with its hyphens kept:
// "123-45-6789" is "3-2-4", "0-12-" is "1-2-".
std::string shape(std::string_view word) {
    std::string out;
    for (std::size_t i = 0; i < word.size();) {
        if (word[i] == '-') {
            out += '-';
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < word.size() && is_digit(word[j])) ++j;
        out += std::to_string(j - i);
        i = j;
    }
    return out;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Findings ref_digit_runs(std::string_view t) {
    static const std::vector<std::string> kHyphenCards = {"4-4-4-4-3", "4-4-4-4", "4-6-5", "4-6-4"};
    static const std::vector<std::vector<std::size_t>> kRowCards = {{4, 4, 4, 4, 3}, {4, 4, 4, 4}, {4, 6, 5}, {4, 6, 4}};
    auto in_run = [](char c) { return is_digit(c) || c == ' ' || c == '-'; };
    Findings out;
    for (std::size_t i = 0; i < t.size();) {
        if (!in_run(t[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < t.size() && in_run(t[j])) ++j;
        // The run goes from the stretch's first digit to its last.
        std::size_t begin = i, end = j;
        while (begin < end && !is_digit(t[begin])) ++begin;
        while (end > begin && !is_digit(t[end - 1])) --end;
        i = j;
        std::size_t letters = 0;  // right before the run, up to five
        while (letters < 5 && letters < begin && is_letter(t[begin - 1 - letters])) ++letters;
        struct Word {
            std::size_t begin, end;
            std::string shape;
        };
        std::vector<Word> words;
        for (std::size_t w = begin; w < end;) {
            if (t[w] == ' ') {
                ++w;
                continue;
            }
            std::size_t e = w;
            while (e < end && t[e] != ' ') ++e;
            words.push_back({w, e, shape(t.substr(w, e - w))});
            w = e;
        }
        auto solid = [&](std::size_t w) { return words[w].shape.find('-') == std::string::npos; };
        auto group = [&](std::size_t w) { return solid(w) && std::stoul(words[w].shape) <= 6; };
        for (std::size_t w = 0; w < words.size(); ++w) {
            const Word& word = words[w];
            if (word.shape == "3-2-4") {
                out.emplace_back(word.begin, word.end);
            } else if ((solid(w) && std::stoul(word.shape) >= 13 && std::stoul(word.shape) <= 19) ||
                       std::count(kHyphenCards.begin(), kHyphenCards.end(), word.shape) != 0) {
                if (card(t, word.begin, word.end)) out.emplace_back(word.begin, word.end);
            } else if (group(w)) {
                // A row: groups a single blank apart, [w, last].
                std::size_t last = w;
                while (last + 1 < words.size() && words[last + 1].begin == words[last].end + 1 && group(last + 1)) {
                    ++last;
                }
                Findings cards;
                for (std::size_t g = w; g <= last; ++g) {
                    for (const auto& lengths : kRowCards) {
                        if (g + lengths.size() - 1 > last) continue;
                        bool fits = true;
                        for (std::size_t k = 0; k < lengths.size(); ++k) {
                            fits = fits && std::stoul(words[g + k].shape) == lengths[k];
                        }
                        const std::size_t card_end = words[g + lengths.size() - 1].end;
                        if (fits && card(t, words[g].begin, card_end)) {
                            cards.emplace_back(words[g].begin, card_end);
                            break;
                        }
                    }
                }
                // One number in groups of four, longer than any card?
                std::vector<std::size_t> widths;
                for (std::size_t g = w; g <= last; ++g) widths.push_back(std::stoul(words[g].shape));
                const std::size_t glued = w == 0 ? letters : 0;
                widths[0] += glued;
                std::size_t width = 0;
                for (std::size_t x : widths) width += x;
                const bool fours = std::all_of(widths.begin(), widths.end() - 1, [](std::size_t x) { return x == 4; });
                const bool ends_card = !cards.empty() && cards.back().second == words[last].end;
                const bool one_number = widths.size() > 1 && fours && width >= 20 &&
                                        ((widths.back() < 4 && !ends_card) || (glued != 0 && widths.back() == 4));
                if (!one_number) out.insert(out.end(), cards.begin(), cards.end());
                w = last;
            }
        }
    }
    return out;
}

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
        const std::size_t step = ws != 0 ? ws : text::utf8_sequence_len(t, i);
        const char c = t[i];
        if (ws != 0 || c == '"' || c == '\'' || c == ',' || c == ';' || c == '<') {
            local_start = i + step;
        } else if (c == '@') {
            std::size_t end = i + 1;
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
    // '@' is the digit that makes the digits before it in the word pass the Luhn check, and cards in groups start
    // with a network's prefix, so cards in groups are common.
    static const std::vector<std::string> number_words = {
        "####", "####", "####", "######", "#####", "###", "##", "#", "###-##-####", "####-####-####-####",
        "####-######-#####", "####-##-##", "###-###-####", "#############", "################",
        "###################", "####################", "-", "--", "#### #### #### ####", "#### ###### #####",
        "#### ###### ####", "#### #### #### #### ###", "#### #### #### ###@", "#### #### #### ###@",
        "#### #### #### #### ##@", "#### ###### ####@", "#### ###### ###@", "####-####-####-###@", "###############@",
        "ab##", "##ab", "4### #### #### ###@", "5### #### #### ###@", "4### #### #### #### ##@", "37## ###### ####@",
        "30## ###### ###@", "6011 #### #### #### ##@", "62## #### #### #### ##@", "4############@",
        "94## #### #### #### #### #@", "4### #### #### #### #### ##", "ab## #### #### #### #### ###"};
    std::string text;
    const int segments = 1 + static_cast<int>(rng() % 12);
    for (int s = 0; s < segments; ++s) {
        if (rng() % (families.size() + 2) < 2) {
            const std::size_t words = rng() % 12;
            for (std::size_t w = 0; w < words; ++w) {
                std::string digits;
                for (char c : number_words[rng() % number_words.size()]) {
                    if (c == '#') c = static_cast<char>('0' + rng() % 10);
                    if (c == '@') {
                        c = '0';
                        while (!luhn(digits + c, 0, digits.size() + 1)) ++c;
                    }
                    if (is_digit(c)) digits += c;
                    text += c;
                }
                text += " -"[rng() % 8 == 0 ? 1 : 0];
                if (rng() % 8 == 0) text += ' ';
            }
            continue;
        }
        const auto& family = families[rng() % families.size()];
        const std::size_t len = rng() % 90;
        for (std::size_t i = 0; i < len; ++i) text += family[rng() % family.size()];
    }
    return text;
}

TEST(DetectorReferenceTest, AgreeWithByteByByteWalks) {
    std::mt19937 rng(99);
    for (int round = 0; round < 4000; ++round) {
        const std::string text = random_text(rng);
        FindingSpans out;
        hex_runs(text, out);
        ASSERT_EQ(spans(out), runs(text, is_hex, 64, false)) << "hex: " << text;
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
