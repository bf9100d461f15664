#include "security/aho_corasick.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace vl::security {
namespace {

struct Found {
    std::size_t pattern, start, end;
    bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{p" << f.pattern << " [" << f.start << "," << f.end << ")}";
}

std::vector<Found> run(const std::vector<std::string_view>& patterns, std::string_view text) {
    auto ac = AhoCorasick::build(patterns);
    EXPECT_TRUE(ac.has_value());
    std::vector<AhoCorasick::Match> matches;
    ac->find_all(text, matches);
    std::vector<Found> out;
    for (const auto& m : matches) out.push_back({m.pattern, m.start, m.end});
    return out;
}

// Reference: try every start left to right, every literal in list order.
std::vector<Found> naive(const std::vector<std::string_view>& patterns, std::string_view text) {
    auto eq = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    std::vector<Found> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        bool found = false;
        for (std::size_t s = pos; s < text.size() && !found; ++s) {
            for (std::size_t p = 0; p < patterns.size() && !found; ++p) {
                const auto pat = patterns[p];
                if (pat.size() > text.size() - s) continue;
                bool all = true;
                for (std::size_t k = 0; k < pat.size() && all; ++k) all = eq(pat[k], text[s + k]);
                if (all) {
                    out.push_back({p, s, s + pat.size()});
                    pos = s + pat.size();
                    found = true;
                }
            }
        }
        if (!found) break;
    }
    return out;
}

struct Case {
    const char* name;
    std::vector<std::string_view> patterns;
    std::string_view text;
    std::vector<Found> expected;
};

class LeftmostFirst : public ::testing::TestWithParam<Case> {};

TEST_P(LeftmostFirst, FindsExpectedMatches) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.patterns, c.text), c.expected);
    EXPECT_EQ(naive(c.patterns, c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LeftmostFirst,
    ::testing::Values(Case{"EarlierLiteralWinsAtSameStart", {"sk-ant-", "sk-"}, "x sk-ant-1", {{0, 2, 9}}},
                      Case{"ShorterEarlierLiteralWins", {"ab", "abcd"}, "abcd", {{0, 0, 2}}},
                      Case{"LongerEarlierLiteralWins", {"abcd", "ab"}, "abcd", {{0, 0, 4}}},
                      Case{"FallsBackWhenExtensionFails", {"abcd", "ab"}, "abce", {{1, 0, 2}}},
                      Case{"SuffixMatchWhenLongerFails", {"abcd", "bc"}, "abce", {{1, 1, 3}}},
                      Case{"LeftmostBeatsSuffixFoundFirst", {"bc", "abcd"}, "abcd", {{1, 0, 4}}},
                      Case{"PreferredLiteralAtLaterStart", {"bcdx", "bc", "abcdef"}, "abcdx", {{0, 1, 5}}},
                      Case{"NonOverlapping", {"aa"}, "aaaaa", {{0, 0, 2}, {0, 2, 4}}},
                      Case{"AsciiCaseInsensitive", {"AbC"}, "xaBcABC", {{0, 1, 4}, {0, 4, 7}}},
                      Case{"OtherBytesExact", {"a_b"}, "a-b A_B", {{0, 4, 7}}},
                      Case{"HighBytesExact", {"\xC3\xA9x"}, "\xC3\x89x \xC3\xA9X", {{0, 4, 7}}},
                      Case{"NoMatch", {"needle"}, "haystack", {}}, Case{"EmptyText", {"a"}, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AhoCorasickTest, RefusesEmptyLiteral) {
    std::vector<std::string_view> patterns{"a", ""};
    EXPECT_FALSE(AhoCorasick::build(patterns).has_value());
}

// Random literal sets over a tiny alphabet produce many shared prefixes and
// suffixes; the automaton must agree with the reference on all of them.
TEST(AhoCorasickTest, AgreesWithReferenceOnRandomInputs) {
    std::mt19937 rng(12345);
    const std::string alphabet = "abAB-";
    auto random_string = [&](std::size_t max_len, std::size_t min_len) {
        std::size_t len = min_len + rng() % (max_len - min_len + 1);
        std::string s;
        for (std::size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
        return s;
    };
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> owned;
        const std::size_t count = 1 + rng() % 6;
        for (std::size_t i = 0; i < count; ++i) owned.push_back(random_string(5, 1));
        std::vector<std::string_view> patterns(owned.begin(), owned.end());
        const std::string text = random_string(40, 0);
        ASSERT_EQ(run(patterns, text), naive(patterns, text))
            << "text=" << text << " patterns=" << ::testing::PrintToString(owned);
    }
}

}  // namespace
}  // namespace vl::security
