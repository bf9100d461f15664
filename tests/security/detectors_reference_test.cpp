// The detectors skip most of the text; these tests compare them with plain
// byte-by-byte walks written straight from their definitions.

#include "security/detectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "security/entropy.h"
#include "security/text_classes.h"

namespace vl::security::detect {
namespace {

using Findings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

Findings spans(const std::vector<RawFinding>& raw) {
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

Findings ref_digit_runs(std::string_view t) {
    Findings out;
    std::size_t i = 0;
    while (i < t.size()) {
        if (!is_digit(t[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::string digits;
        while (i < t.size() && i - start < 24 && (is_digit(t[i]) || t[i] == ' ' || t[i] == '-')) {
            if (is_digit(t[i])) digits += t[i];
            ++i;
        }
        std::size_t end = i;
        while (!is_digit(t[end - 1])) --end;  // trailing blanks and hyphens are not part of the run
        const bool cut = i < t.size() && (is_digit(t[i]) || t[i] == ' ' || t[i] == '-');
        bool ssn = false;
        for (std::size_t w = start; w < end;) {
            std::size_t e = w;
            while (e < end && t[e] != ' ') ++e;
            const std::string_view word = t.substr(w, e - w);
            const bool whole = e < end || !cut || t[e] == ' ';
            if (whole && word.size() == 11 && word[3] == '-' && word[6] == '-' &&
                std::count_if(word.begin(), word.end(), is_digit) == 9) {
                out.emplace_back(w, e);
                ssn = true;
            }
            w = e;
            while (w < end && t[w] == ' ') ++w;
        }
        if (ssn) continue;
        int sum = 0;
        for (std::size_t k = 0; k < digits.size(); ++k) {
            int d = digits[digits.size() - 1 - k] - '0';
            if (k % 2 == 1) {
                d *= 2;
                if (d > 9) d -= 9;
            }
            sum += d;
        }
        if (digits.size() >= 13 && digits.size() <= 19 && sum % 10 == 0) out.emplace_back(start, end);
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
    std::string text;
    const int segments = 1 + static_cast<int>(rng() % 12);
    for (int s = 0; s < segments; ++s) {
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
        std::vector<RawFinding> out;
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
