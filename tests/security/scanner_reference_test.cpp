// The literal pass searches with an automaton and reuses one token end for
// every literal inside a token. These tests compare whole scans with a plain
// walk written from the definition: at each position the first literal that
// counts there, its token end found afresh by a walk from the match end, then
// the structural detectors, a stable sort by offset and the same-kind merge as
// stated (search the kept findings from the front).

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "scanner_test_util.h"
#include "security/detectors.h"
#include "security/literals.h"
#include "security/text_classes.h"

namespace vl::security {
namespace {

using detect::RawFinding;

struct Literal {
    std::string text;
    CredentialKind kind;
    LiteralRule rule;
    std::string_view end_line;
};

std::vector<Literal> literal_list(const std::vector<std::string>& custom) {
    std::vector<Literal> out;
    for (const auto& b : kBuiltinLiterals) out.push_back({std::string(b.text), b.kind, b.rule, b.end_line});
    for (const auto& c : custom) out.push_back({c, CredentialKind::Custom, LiteralRule::Plain, {}});
    return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool present_at(std::string_view text, std::size_t pos, std::string_view literal, bool exact) {
    if (pos + literal.size() > text.size()) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        const char a = text[pos + i], b = literal[i];
        if (exact ? a != b : lower(a) != lower(b)) return false;
    }
    return true;
}

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// No ASCII letter or digit before `pos`, unless that letter ends a JSON escape or the two
// characters before `pos` are the hex digits of a percent escape.
bool token_start(std::string_view text, std::size_t pos) {
    if (pos == 0 || !alnum(text[pos - 1])) return true;
    if (pos >= 2 && text[pos - 2] == '\\' && std::string_view("bfnrt").find(text[pos - 1]) != std::string_view::npos) {
        return true;
    }
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    return pos >= 3 && text[pos - 3] == '%' && hex(text[pos - 2]) && hex(text[pos - 1]);
}

std::size_t block_end(std::string_view text, std::size_t from, std::string_view end_line) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (present_at(text, at, end_line, false)) return at + end_line.size();
    }
    return text.size();
}

std::optional<RawFinding> counts(std::string_view text, std::size_t pos, const Literal& lit) {
    const std::size_t after = pos + lit.text.size();
    switch (lit.rule) {
        case LiteralRule::Plain:
            if (!present_at(text, pos, lit.text, false)) return std::nullopt;
            return RawFinding{pos, text::token_end(text, after), lit.kind};
        case LiteralRule::PrivateKey:
            if (!present_at(text, pos, lit.text, false)) return std::nullopt;
            return RawFinding{pos, block_end(text, after, lit.end_line), lit.kind};
        case LiteralRule::VendorPrefix: {
            if (!present_at(text, pos, lit.text, true) || !token_start(text, pos)) return std::nullopt;
            const std::size_t end = text::token_end(text, after);
            if (end - pos < kMinVendorToken) return std::nullopt;
            return RawFinding{pos, end, lit.kind};
        }
    }
    return std::nullopt;
}

std::vector<Span> reference_scan(std::string_view text, const std::vector<std::string>& custom) {
    const auto literals = literal_list(custom);
    FindingSpans raw;
    for (std::size_t pos = 0; pos < text.size();) {
        std::optional<RawFinding> found;
        const Literal* which = nullptr;
        for (const auto& lit : literals) {
            if ((found = counts(text, pos, lit))) {
                which = &lit;
                break;
            }
        }
        if (!found) {
            ++pos;
            continue;
        }
        raw.push_back(*found);
        pos = which->rule == LiteralRule::PrivateKey ? found->end : pos + which->text.size();
    }
    for (auto detector : {detect::digit_runs, detect::email_addresses, detect::high_entropy_tokens, detect::hex_runs,
                          detect::base64_runs, detect::separated_hex, detect::account_keys}) {
        detector(text, raw);
    }
    std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
    std::vector<Span> kept;
    for (const auto& f : raw) {
        if (f.end <= f.offset) continue;
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Span& k) { return k.kind == f.kind && k.end > f.offset; });
        if (same != kept.end()) {
            same->end = std::max(same->end, f.end);
        } else {
            kept.push_back({f.kind, f.offset, f.end});
        }
    }
    return kept;
}

const std::vector<std::string> kCustom = {"corp-", "a-b:c", "sk-sk-", "x"};

const std::vector<std::string>& fragments() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out = {
            "SK-", "akia", "GITHUB_PAT_", "POSTGRES://", "accountkey=", "AccountKey=", "-----", "-----end private key-----",
            " ", "\t", "\n", "\\n", "\\t", "\\", "%3D", "%2f", "%", "\"", "'", ")", ",", ";", "]", "}", "=", ":",
            "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xE2\x80", "\xFF", "@", ".", "a.b@c.de", "123-45-6789",
            "4111 1111 1111 1111", "0", "1234567890", "deadbeefcafebabe0123456789abcdef",
            "aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0z", "+/_-", "abcdefghij", "-", "_", "/", "a", "Z", "9"};
        for (const auto& b : kBuiltinLiterals) {
            out.emplace_back(b.text);
            if (!b.end_line.empty()) out.emplace_back(b.end_line);
        }
        for (const auto& c : kCustom) out.push_back(c);
        return out;
    }();
    return list;
}

std::string random_text(std::mt19937& rng) {
    const auto& parts = fragments();
    std::string text;
    for (std::size_t i = rng() % 60; i > 0; --i) {
        if (rng() % 8 == 0) {
            text += static_cast<char>(rng() % 256);
        } else {
            text += parts[rng() % parts.size()];
        }
    }
    return text;
}

// One fragment repeated into a long token, now and then broken by another.
std::string repeated_text(std::mt19937& rng) {
    const auto& parts = fragments();
    const std::string& unit = parts[rng() % parts.size()];
    const unsigned noise = rng() % 3;
    std::string text;
    for (std::size_t size = 1 + rng() % 3000; text.size() < size;) {
        text += unit;
        if (noise != 0 && rng() % (noise * 40) == 0) text += parts[rng() % parts.size()];
    }
    return text;
}

void expect_same_as_reference(const std::string& text) {
    static const CredentialScanner custom = CredentialScanner::with_config({kCustom, false});
    ASSERT_EQ(spans(default_scanner().scan(text)), reference_scan(text, {})) << testing::PrintToString(text);
    ASSERT_EQ(spans(custom.scan(text)), reference_scan(text, kCustom)) << testing::PrintToString(text);
}

TEST(ScannerReferenceTest, RandomTextsAgreeWithPlainWalk) {
    std::mt19937 rng(2025);
    for (int round = 0; round < 6000; ++round) {
        expect_same_as_reference(random_text(rng));
        if (HasFatalFailure()) return;
    }
}

TEST(ScannerReferenceTest, LongTokensOfRepeatedLiteralsAgreeWithPlainWalk) {
    std::mt19937 rng(77);
    for (int round = 0; round < 400; ++round) {
        expect_same_as_reference(repeated_text(rng));
        if (HasFatalFailure()) return;
    }
    for (const auto& unit : fragments()) {
        std::string text;
        while (text.size() < 2000) text += unit;
        expect_same_as_reference(text);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace vl::security
