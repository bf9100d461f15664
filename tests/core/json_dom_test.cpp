#include "core/json_dom.h"

#include <gtest/gtest.h>

#include <string>

namespace vl::core {
namespace {

std::string nested(std::size_t depth, std::string_view middle) {
    return std::string(depth, '[') + std::string(middle) + std::string(depth, ']');
}

// The same tree and the same error text as nlohmann::json::parse when nothing is deeper than the bound.
TEST(JsonWithinDepthTest, ShallowDocumentsReadAsTheParserReadsThem) {
    const std::string texts[] = {
        R"({"a":1,"b":[true,null,"x",-2,3.5,18446744073709551615],"c":{"d":{}}})",
        R"({"k":1,"k":2})",  // the last of repeated keys
        R"(  "text"  )",
        "12",
        "[]",
        R"(["\u00e9\ud83d\ude00"])",
        R"({"a":1,})",
        "[1] x",
        "[1,2",
        "\"unterminated",
        "",
        "{\"a\":\"\x01\"}",
        "1e999",
    };
    for (const std::string& text : texts) {
        const BoundedJson read = parse_json_within_depth(text, 8);
        std::string expected_error;
        nlohmann::json expected;
        try {
            expected = nlohmann::json::parse(text);
        } catch (const nlohmann::json::exception& e) {
            expected_error = e.what();
        }
        if (expected_error.empty()) {
            EXPECT_FALSE(read.error) << text;
            EXPECT_EQ(read.value, expected) << text;
        } else {
            ASSERT_TRUE(read.error) << text;
            EXPECT_EQ(*read.error, expected_error);
            EXPECT_TRUE(read.value.is_discarded()) << text;
        }
    }
}

TEST(JsonWithinDepthTest, ContainersAtTheBoundAreKeptEmpty) {
    struct Case {
        std::string text;
        std::size_t depth;
        std::string kept;
    };
    const Case cases[] = {
        {"[1,[2,[3]],4]", 0, "[]"},
        {"[1,[2,[3]],4]", 1, "[1,[],4]"},
        {"[1,[2,[3]],4]", 2, "[1,[2,[]],4]"},
        {R"({"a":{"b":{"c":1}},"d":2})", 1, R"({"a":{},"d":2})"},
        {R"([[["deep"]],"after"])", 1, R"([[],"after"])"},  // later siblings keep their index
        {"7", 0, "7"},
    };
    for (const Case& c : cases) {
        const BoundedJson read = parse_json_within_depth(c.text, c.depth);
        EXPECT_FALSE(read.error) << c.text;
        EXPECT_EQ(read.value.dump(), c.kept) << c.text << " at depth " << c.depth;
    }
}

// Nesting far past the bound is still read and checked whole: a well-formed document keeps its
// shallow part, a broken one is refused with the parser's own text.
TEST(JsonWithinDepthTest, VeryDeepTextsAreCheckedButNotBuilt) {
    const std::size_t deep = 200000;
    const BoundedJson ok = parse_json_within_depth("{\"q\":" + nested(deep, "1") + ",\"r\":2}", 3);
    ASSERT_FALSE(ok.error);
    EXPECT_EQ(ok.value.dump(), R"({"q":[[[]]],"r":2})");

    const std::string broken = std::string(deep, '[');
    const BoundedJson refused = parse_json_within_depth(broken, 3);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.value.is_discarded());
    EXPECT_NE(refused.error->find("parse error"), std::string::npos) << *refused.error;
}

}  // namespace
}  // namespace vl::core
