/*
 * Checks the byte-wise edit distance, in which an insertion, a deletion or a substitution each
 * costs one. It is tested against known values in both argument orders, and against the triangle
 * inequality over a small set of words.
 */
#include "platform/levenshtein.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::platform {
namespace {

TEST(Levenshtein, KnownDistances) {
    struct Case {
        std::string a;
        std::string b;
        std::size_t distance;
    };
    // Trace for "kitten" to "sitting": substitute k with s and e with i, then insert g, giving 3.
    // For "caf\xc3\xa9" to "cafe", one byte is substituted and the extra byte is deleted, giving
    // 2.
    const Case cases[] = {
        {"", "", 0},
        {"", "abc", 3},
        {"abc", "", 3},
        {"abc", "abc", 0},
        {"kitten", "sitting", 3},
        {"flaw", "lawn", 2},
        {"gumbo", "gambol", 2},
        {"saturday", "sunday", 3},
        {"a", "b", 1},
        {"ab", "ba", 2},  // a transposition is two edits
        {"read_file", "read_files", 1},
        {"write_file", "read_file", 4},
        {"Case", "case", 1},         // bytes, case-sensitive
        {"caf\xc3\xa9", "cafe", 2},  // bytes, not characters
        {std::string(300, 'a'), std::string(200, 'a'), 100},
        {std::string(100, 'a'), std::string(100, 'b'), 100},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters are printed, because the long cases would otherwise flood
        // the failure message.
        EXPECT_EQ(levenshtein(c.a, c.b), c.distance) << c.a.substr(0, 20) << " / " << c.b.substr(0, 20);
        EXPECT_EQ(levenshtein(c.b, c.a), c.distance) << "symmetric";
    }
}

TEST(Levenshtein, TriangleInequalityOnSamples) {
    const std::string words[] = {"approve", "approval", "deny", "denied", "escalate", "", "x"};
    // All 343 ordered triples are checked, including the empty word and a single letter, where the
    // distance equals the other word's length.
    for (const auto& a : words) {
        for (const auto& b : words) {
            for (const auto& c : words) {
                EXPECT_LE(levenshtein(a, c), levenshtein(a, b) + levenshtein(b, c));
            }
        }
    }
}

}  // namespace
}  // namespace vl::platform
