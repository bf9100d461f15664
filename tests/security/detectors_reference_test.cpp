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

bool luhn(std::string_view t, std::size_t begin, std::size_t end) {
    std::string digits;
    for (std::size_t i = begin; i < end; ++i) {
        if (is_digit(t[i])) digits += t[i];
    }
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
        const bool letter_before = begin > 0 && is_letter(t[begin - 1]);
        const bool letter_after = end < t.size() && is_letter(t[end]);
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
        // Words a single blank apart.
        auto next_to = [&](std::size_t a, std::size_t b) {
            return b < words.size() && words[b].begin == words[a].end + 1;
        };
        auto is = [&](std::size_t w, const char* s) { return w < words.size() && words[w].shape == s; };
        // A word of one to six digits, other than a group of four.
        auto short_number = [&](std::size_t w) {
            const std::string& s = words[w].shape;
            return s.find('-') == std::string::npos && std::stoul(s) <= 6 && s != "4";
        };
        enum class Beside { Nothing, Short, Code };
        std::vector<bool> taken(words.size());  // by a number read before
        for (std::size_t w = 0; w < words.size(); ++w) {
            if (taken[w]) continue;
            const Word& word = words[w];
            const bool solid = word.shape.find('-') == std::string::npos;
            if (word.shape == "3-2-4") {
                out.emplace_back(word.begin, word.end);
                continue;
            }
            if ((solid && std::stoul(word.shape) >= 13 && std::stoul(word.shape) <= 19) ||
                std::count(kHyphenCards.begin(), kHyphenCards.end(), word.shape) != 0) {
                if (luhn(t, word.begin, word.end)) out.emplace_back(word.begin, word.end);
                continue;
            }
            if (word.shape != "4") continue;
            // A row of groups of four, [w, last].
            std::size_t last = w;
            while (next_to(last, last + 1) && is(last + 1, "4")) ++last;
            const std::size_t a = last + 1, c = last + 2;  // the words after it
            Beside before = Beside::Nothing, after = Beside::Nothing;
            if (w > 0 && next_to(w - 1, w) && !taken[w - 1] && short_number(w - 1)) {
                before = w - 1 == 0 && letter_before ? Beside::Code : Beside::Short;
            }
            if (next_to(last, a) && short_number(a)) {
                after = a + 1 == words.size() && letter_after ? Beside::Code : Beside::Short;
            }
            const bool six = next_to(last, a) && is(a, "6") && next_to(a, c) &&
                             (is(c, "5") || (is(c, "4") && !(next_to(c, c + 1) && is(c + 1, "4"))));
            // How many of its words belong to the numbers before and after it, if it can be cut.
            const std::size_t in_cards = last - w + 1 - (six ? 1 : 0);
            const bool code = before == Beside::Code || after == Beside::Code;
            const bool lead_ok = before == Beside::Short, trail_ok = after == Beside::Short && !six;
            std::optional<std::pair<std::size_t, std::size_t>> cut;
            if (in_cards % 4 == 0) {
                cut.emplace(0, 0);
            } else if (!code && in_cards % 4 == 1 && lead_ok) {
                cut.emplace(1, 0);
            } else if (!code && in_cards % 4 == 1 && trail_ok) {
                cut.emplace(0, 1);
            } else if (!code && in_cards % 4 == 2 && lead_ok && trail_ok) {
                cut.emplace(1, 1);
            }
            if (cut) {
                const std::size_t from = w + cut->first, to = w + in_cards - cut->second;  // cards in [from, to)
                Findings cards;
                bool three_taken = false;
                for (std::size_t g = from; g < to; g += 4) {
                    if (g + 4 == to && cut->second == 0 && !six && next_to(last, a) && is(a, "3") &&
                        luhn(t, words[g].begin, words[a].end)) {
                        cards.emplace_back(words[g].begin, words[a].end);
                        three_taken = true;
                    } else if (luhn(t, words[g].begin, words[g + 3].end)) {
                        cards.emplace_back(words[g].begin, words[g + 3].end);
                    } else {
                        cards.clear();
                        three_taken = false;
                        break;
                    }
                }
                out.insert(out.end(), cards.begin(), cards.end());
                if (three_taken) taken[a] = true;
                if (six && luhn(t, words[last].begin, words[c].end)) out.emplace_back(words[last].begin, words[c].end);
            }
            if (six) taken[a] = taken[c] = true;
            w = last;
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
    // Words of digits and hyphens shaped as dates, phone numbers, SSNs, cards and parts of them; '@' is the
    // digit that makes the digits before it in the word pass the Luhn check, so cards in groups are common.
    static const std::vector<std::string> number_words = {
        "####", "####", "####", "######", "#####", "###", "##", "#", "###-##-####", "####-####-####-####",
        "####-######-#####", "####-##-##", "###-###-####", "#############", "################",
        "###################", "####################", "-", "--", "#### #### #### ####", "#### ###### #####",
        "#### ###### ####", "#### #### #### #### ###", "#### #### #### ###@", "#### #### #### ###@",
        "#### #### #### #### ##@", "#### ###### ####@", "#### ###### ###@", "####-####-####-###@", "###############@",
        "ab##", "##ab"};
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
