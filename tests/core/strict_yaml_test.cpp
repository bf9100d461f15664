/*
 * Tests the strict YAML reader. Scalars resolve by the core schema, keep their raw text, and carry
 * both signed and unsigned integer readings. Blank values stay apart from explicit nulls, and
 * mappings keep file order with 1-based locations. Duplicate keys, extra documents, NUL, invalid
 * UTF-8, deep nesting and oversized alias expansion are refused with located errors. The read_*
 * helpers throw ReadError messages naming the setting, the kind found and its location.
 */
#include "core/strict_yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace vl::core::yaml {
namespace {

// Every scalar test writes its text as "v: <text>", and this returns the value under key v of a
// parse that is expected to succeed.
const Value& only_value(const ParseResult& r) {
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->to_string() : "");
    EXPECT_TRUE(r.document.has_value());
    const Value* v = r.document->find("v");
    EXPECT_NE(v, nullptr);
    return *v;
}

// How "v: <text>" resolves.
struct ScalarCase {
    const char* text;
    Value::Kind kind;
    const char* raw;  // literal text kept for readers that want text
};

// Runs ResolvesByCoreSchema once for each ScalarCase row listed under Table.
class ScalarResolution : public ::testing::TestWithParam<ScalarCase> {};

// raw() keeps plain text as written and quoted text without its quotes, and gives "null" for every
// null spelling, so "~" and "NULL" both read back as "null".
TEST_P(ScalarResolution, ResolvesByCoreSchema) {
    const ScalarCase& c = GetParam();
    const ParseResult r = parse(std::string("v: ") + c.text);
    const Value& v = only_value(r);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.raw(), c.raw) << c.text;
}

// Only the lowercase, capitalised and all-uppercase spellings resolve as bool or null, so tRue and
// nUll stay text. Tags override resolution: !!str keeps 0x10 as text and !!float makes 3 a double.
// A bare ! forces text, but !custom leaves 12 an integer.
INSTANTIATE_TEST_SUITE_P(
    Table, ScalarResolution,
    ::testing::Values(
        // YAML 1.1 booleans are text in the core schema.
        ScalarCase{"yes", Value::Kind::String, "yes"}, ScalarCase{"on", Value::Kind::String, "on"},
        ScalarCase{"Off", Value::Kind::String, "Off"}, ScalarCase{"y", Value::Kind::String, "y"},
        ScalarCase{"true", Value::Kind::Bool, "true"}, ScalarCase{"TRUE", Value::Kind::Bool, "TRUE"},
        ScalarCase{"False", Value::Kind::Bool, "False"}, ScalarCase{"tRue", Value::Kind::String, "tRue"},
        ScalarCase{"\"true\"", Value::Kind::String, "true"}, ScalarCase{"'12'", Value::Kind::String, "12"},
        // Integers: decimal, 0o, 0x; a leading zero is not guessed at.
        ScalarCase{"12", Value::Kind::Int, "12"}, ScalarCase{"+5", Value::Kind::Int, "+5"},
        ScalarCase{"-7", Value::Kind::Int, "-7"}, ScalarCase{"0", Value::Kind::Int, "0"},
        ScalarCase{"0x10", Value::Kind::Int, "0x10"}, ScalarCase{"0o17", Value::Kind::Int, "0o17"},
        ScalarCase{"010", Value::Kind::String, "010"}, ScalarCase{"0b101", Value::Kind::String, "0b101"},
        ScalarCase{"0x", Value::Kind::String, "0x"}, ScalarCase{"-0x10", Value::Kind::String, "-0x10"},
        ScalarCase{"1_000", Value::Kind::String, "1_000"}, ScalarCase{"1:30", Value::Kind::String, "1:30"},
        // Floats.
        ScalarCase{"1.5", Value::Kind::Double, "1.5"}, ScalarCase{".5", Value::Kind::Double, ".5"},
        ScalarCase{"1e3", Value::Kind::Double, "1e3"}, ScalarCase{"-.inf", Value::Kind::Double, "-.inf"},
        ScalarCase{".NaN", Value::Kind::Double, ".NaN"}, ScalarCase{"1e", Value::Kind::String, "1e"},
        ScalarCase{".", Value::Kind::String, "."},
        // Nulls.
        ScalarCase{"~", Value::Kind::Null, "null"}, ScalarCase{"null", Value::Kind::Null, "null"},
        ScalarCase{"NULL", Value::Kind::Null, "null"}, ScalarCase{"nUll", Value::Kind::String, "nUll"},
        ScalarCase{"''", Value::Kind::String, ""},
        // Tags.
        ScalarCase{"!!str 0x10", Value::Kind::String, "0x10"}, ScalarCase{"! 12", Value::Kind::String, "12"},
        ScalarCase{"!!int 12", Value::Kind::Int, "12"}, ScalarCase{"!!float 3", Value::Kind::Double, "3"},
        ScalarCase{"!custom 12", Value::Kind::Int, "12"}));

// Out-of-range text still parses as an Integer node; as_int64 and as_uint64 each give nullopt when
// the value does not fit. INT64_MIN fits only signed, UINT64_MAX only unsigned, and one past
// either fits neither. -0 reads as 0 in both. 0o17 is 1*8+7=15.
TEST(StrictYaml, IntegerValuesAndRanges) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> i64;
        std::optional<std::uint64_t> u64;
    };
    const Case cases[] = {
        {"0x10", 16, 16},
        {"0o17", 15, 15},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"18446744073709551615", std::nullopt, UINT64_MAX},
        {"18446744073709551616", std::nullopt, std::nullopt},
        {"-9223372036854775809", std::nullopt, std::nullopt},
        {"-0", 0, 0},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(std::string("v: ") + c.text);
        const Integer* i = only_value(r).as_integer();
        ASSERT_NE(i, nullptr) << c.text;
        EXPECT_EQ(i->as_int64(), c.i64) << c.text;
        EXPECT_EQ(i->as_uint64(), c.u64) << c.text;
    }
}

// Overflow gives infinity and underflow gives 0.0 instead of an error; +.5 shows that a sign
// before a bare fraction is accepted.
TEST(StrictYaml, FloatValues) {
    EXPECT_EQ(only_value(parse("v: 1e3")).as_double(), 1000.0);
    EXPECT_EQ(only_value(parse("v: +.5")).as_double(), 0.5);
    EXPECT_TRUE(std::isinf(*only_value(parse("v: 1e999")).as_double()));
    EXPECT_EQ(only_value(parse("v: 1e-999")).as_double(), 0.0);
    EXPECT_TRUE(std::isnan(*only_value(parse("v: .nan")).as_double()));
}

// is_blank is true only when nothing was written for the value: a bare "a:", an anchor with no
// content, or an empty flow entry. ~, null and '' were written, so they are never blank, even
// though the first two are Null. CRLF line ends and a trailing comment do not change the verdict.
TEST(StrictYaml, BlankNullIsDistinctFromExplicitNullAndEmptyText) {
    struct Case {
        const char* text;
        const char* key;
        Value::Kind kind;
        bool blank;
    };
    const Case cases[] = {
        {"a:\nb: 1", "a", Value::Kind::Null, true},
        {"a: ~\nb: 1", "a", Value::Kind::Null, false},
        {"a: null # note\n", "a", Value::Kind::Null, false},
        {"a: ''\n", "a", Value::Kind::String, false},
        {"a:\nnull: 1\n", "a", Value::Kind::Null, true},  // next key happens to be a null word
        {"a:\n  b:\n~: 1\n", "a", Value::Kind::Mapping, false},
        {"a: &x\nb: 1", "a", Value::Kind::Null, true},
        {"a: &x ~\nb: 1", "a", Value::Kind::Null, false},
        {"{a: , b: 1}", "a", Value::Kind::Null, true},
        {"{a: ~, b: 1}", "a", Value::Kind::Null, false},
        {"a: ~\r\nb: 1", "a", Value::Kind::Null, false},
        {"\xEF\xBB\xBF"
         "a: ~\n",
         "a", Value::Kind::Null, false},
        {"a: ~", "a", Value::Kind::Null, false},
        {"a:", "a", Value::Kind::Null, true},
    };
    for (const Case& c : cases) {
        const ParseResult r = parse(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error->to_string();
        const Value* v = r.document->find(c.key);
        ASSERT_NE(v, nullptr) << c.text;
        EXPECT_EQ(v->kind(), c.kind) << c.text;
        EXPECT_EQ(v->is_blank(), c.blank) << c.text;
    }
    // The nested empty value and the following null key in "a:\n  b:\n~: 1".
    const ParseResult nested = parse("a:\n  b:\n~: 1\n");
    ASSERT_TRUE(nested.ok());
    EXPECT_TRUE(nested.document->find("a")->find("b")->is_blank());
    const auto& top = *nested.document->as_mapping();
    ASSERT_EQ(top.size(), 2u);
    EXPECT_TRUE(top[1].key.is_null());
    EXPECT_FALSE(top[1].key.is_blank());
}

TEST(StrictYaml, KeepsMappingOrderAndLocations) {
    const ParseResult r = parse("zeta: 1\nalpha:\n  - x\n  - \"y\"\nmid: {k: v}\n");
    ASSERT_TRUE(r.ok());
    const auto& m = *r.document->as_mapping();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].key.raw(), "zeta");
    EXPECT_EQ(m[1].key.raw(), "alpha");
    EXPECT_EQ(m[2].key.raw(), "mid");
    EXPECT_EQ(m[0].key.location(), (Location{1, 1}));
    EXPECT_EQ(m[0].value.location(), (Location{1, 7}));
    const auto& seq = *m[1].value.as_sequence();
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[1].location(), (Location{4, 5}));
    EXPECT_EQ(*seq[1].as_string(), "y");
    EXPECT_EQ(m[2].value.find("k")->location(), (Location{5, 10}));
}

// Duplicates are found after resolution, so 'a' clashes with a and 0x1 clashes with 1. The error
// points at the later key and names the first. A line of 0 means the case checks only that parsing
// fails, and an empty message_part matches any message.
TEST(StrictYaml, RefusesWithLocatedErrors) {
    struct Case {
        const char* text;
        const char* message_part;
        int line;
    };
    const Case cases[] = {
        {"a: 1\nb: 2\na: 3\n", "duplicate key 'a' (first defined at line 1, column 1)", 3},
        {"a: 1\n'a': 2\n", "duplicate key 'a'", 2},
        {"1: x\n0x1: y\n", "duplicate key '0x1'", 2},
        {"a:\n  b: 1\n  b: 2\n", "duplicate key 'b'", 3},
        {"[a, b]: 1\n", "mapping keys must be scalars", 1},
        {"a: 1\n---\nb: 2\n", "more than one document", 2},
        {"a: [1, 2\n", "", 0},
        {"a: b: c\n", "", 1},
        {"a: *nope\n", "", 1},
        {"a: &x [1, *x]\n", "alias refers to a node that contains it", 1},
        {"a: !!int abc\n", "!!int value is not an integer", 1},
        {"a: !!bool yes\n", "!!bool value is not true or false", 1},
        {"a: !!str [1]\n", "scalar tag on a collection", 1},
        {"a: \"x\0y\"\n", "", 0},
    };
    for (const Case& c : cases) {
        const std::string text(c.text, std::char_traits<char>::length(c.text));
        const ParseResult r = parse(text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_FALSE(r.document.has_value());
        EXPECT_NE(r.error->message.find(c.message_part), std::string::npos) << r.error->to_string();
        // Only cases with a known line check that the line is both stored and printed as "at line
        // N, column".
        if (c.line > 0) {
            EXPECT_EQ(r.error->where.line, c.line) << r.error->to_string();
            EXPECT_NE(r.error->to_string().find("at line " + std::to_string(c.line) + ", column"), std::string::npos);
        }
    }
}

TEST(StrictYaml, RefusesNulAndInvalidUtf8) {
    const std::string with_nul("a: 1\nb: \0\n", 10);
    const ParseResult r1 = parse(with_nul);
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error->where, (Location{2, 4}));

    const ParseResult r2 = parse("a: 1\nb: \xC3\x28\n");
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error->message, "YAML text is not valid UTF-8");
    EXPECT_EQ(r2.error->where, (Location{2, 4}));

    EXPECT_TRUE(valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"}) {
        EXPECT_FALSE(valid_utf8(bad)) << bad;
    }
}

// Empty text, comments or whitespace parse successfully with no document, while a lone "---" gives
// a document whose root is blank.
TEST(StrictYaml, NoDocument) {
    for (const char* text : {"", "# only a comment\n", "\n\n   \n"}) {
        const ParseResult r = parse(text);
        EXPECT_TRUE(r.ok()) << text;
        EXPECT_FALSE(r.document.has_value()) << text;
    }
    const ParseResult bare = parse("---\n");
    ASSERT_TRUE(bare.ok());
    ASSERT_TRUE(bare.document.has_value());
    EXPECT_TRUE(bare.document->is_blank());
}

TEST(StrictYaml, AliasesExpandIntoCopies) {
    const ParseResult r = parse("base: &b {x: 1, y: [a, b]}\nc1: *b\nc2: *b\n");
    ASSERT_TRUE(r.ok());
    const Value* c2 = r.document->find("c2");
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->location(), (Location{3, 5}));
    EXPECT_EQ(c2->find("y")->as_sequence()->size(), 2u);
    EXPECT_EQ(r.document->node_count(), 1 + 3 * 2 + 3 * 6);
    // "<<" is an ordinary key, not a merge.
    const ParseResult merge = parse("a: &a {x: 1}\nb: {<<: *a}\n");
    ASSERT_TRUE(merge.ok());
    EXPECT_EQ(merge.document->find("b")->find("x"), nullptr);
    EXPECT_NE(merge.document->find("b")->find("<<"), nullptr);
}

// Ten anchored lists each hold ten aliases of the one before, so a9 alone would expand to 10^10
// copies of lol. The default max_alias_nodes of 100000 turns this into an error.
TEST(StrictYaml, BillionLaughsIsRefused) {
    std::string doc = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    for (int i = 1; i <= 9; ++i) {
        doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int k = 0; k < 10; ++k) doc += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
        doc += "]\n";
    }
    const ParseResult r = parse(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->message.find("alias expansion exceeds 100000 nodes"), std::string::npos) << r.error->message;

    // A smaller limit applies the same way; under it the document expands.
    Limits tight;
    // Six aliases of the nine-item list copy well over 50 nodes, while two stay under the limit
    // and parse.
    tight.max_alias_nodes = 50;
    EXPECT_FALSE(parse("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a, *a, *a, *a, *a]\n", tight).ok());
    EXPECT_TRUE(parse("a: &a [1, 2, 3, 4, 5, 6, 7, 8, 9]\nb: [*a, *a]\n", tight).ok());
}

TEST(StrictYaml, AliasesOfLongTextAreRefused) {
    // Few nodes, but every alias copies 64 KiB of text: 300 of them would make 38 MiB of a 65 KiB document.
    std::string doc = "a: &a " + std::string(65536, 'x') + "\nb: [";
    for (int i = 0; i < 300; ++i) doc += "*a, ";
    const ParseResult r = parse(doc + "*a]\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->message.find("alias expansion exceeds 16777216 bytes of text"), std::string::npos)
        << r.error->message;

    // Each alias below copies two scalars of ten bytes, counted as written and as read.
    Limits tight;
    // At 40 bytes per alias by that count, three aliases make 120, over the 100-byte limit, while
    // two make 80 and pass.
    tight.max_alias_bytes = 100;
    EXPECT_FALSE(parse("a: &a [abcdefghij, abcdefghij]\nb: [*a, *a, *a]\n", tight).ok());
    EXPECT_TRUE(parse("a: &a [abcdefghij, abcdefghij]\nb: [*a, *a]\n", tight).ok());
}

// A depth of 100 parses and 200 exceeds the default bound of 128. A depth of 5000 still returns a
// failed ParseResult rather than throwing.
TEST(StrictYaml, DepthIsBounded) {
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(100)).ok());
    const ParseResult deep = parse(nested(200));
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error->message.find("nesting deeper than 128"), std::string::npos);
    EXPECT_FALSE(parse(nested(5000)).ok());  // yaml-cpp's own recursion guard, still an error value
}

// Each read_* helper takes a value and its setting's dotted name and follows the resolved kind.
// Hex 0x1F90 reads as 8080, an integer also reads as a number, and an integer reads as text
// through its raw form. read_optional_text gives nullopt for both null and blank, and read_choice
// returns the index of the match, 1 for remote.
TEST(StrictYaml, ReadHelpers) {
    const ParseResult r = parse(
        "flag: true\nyes_flag: yes\nquoted_flag: 'true'\nport: 8080\nhex: 0x1F90\nneg: -1\nbig: 70000\n"
        "ratio: 0.5\nname: 0x10\nnone: ~\nblank:\nurl_in_int: postgres://u:secret@h/db?password=p\n"
        "mode: remote\nitems: [1]\nmap: {a: 1}\n");
    ASSERT_TRUE(r.ok()) << r.error->to_string();
    const Value& d = *r.document;
    const auto at = [&](const char* k) -> const Value& { return *d.find(k); };

    EXPECT_TRUE(read_bool(at("flag"), "flag"));
    EXPECT_EQ(read_unsigned(at("port"), "port", 65535), 8080u);
    EXPECT_EQ(read_unsigned(at("hex"), "hex", 65535), 8080u);
    EXPECT_EQ(read_signed(at("neg"), "neg", -5, 5), -1);
    EXPECT_EQ(read_number(at("ratio"), "ratio"), 0.5);
    EXPECT_EQ(read_number(at("port"), "port"), 8080.0);
    EXPECT_EQ(read_text(at("name"), "name"), "0x10");
    EXPECT_EQ(read_text(at("yes_flag"), "name"), "yes");
    EXPECT_EQ(read_optional_text(at("none"), "none"), std::nullopt);
    EXPECT_EQ(read_optional_text(at("blank"), "blank"), std::nullopt);
    EXPECT_EQ(read_choice(at("mode"), "mode", {"local", "remote"}), 1u);
    EXPECT_EQ(read_sequence(at("items"), "items").size(), 1u);
    EXPECT_EQ(read_mapping(at("map"), "map").size(), 1u);

    struct Bad {
        std::function<void()> read;
        std::string message;
    };
    // Quoted 'true' is text, not a bool. A float or text where an integer is wanted names the kind
    // found. A URL-shaped text has its credentials and query replaced with *** in the message.
    const Bad bad[] = {
        {[&] { read_bool(at("yes_flag"), "x.flag"); },
         "x.flag: expected a boolean (true or false), found text 'yes' at line 2, column 11"},
        {[&] { read_bool(at("quoted_flag"), "f"); }, "f: expected a boolean (true or false), found text 'true'"},
        {[&] { read_unsigned(at("neg"), "p", 65535); }, "p: integer '-1' out of range 0..65535"},
        {[&] { read_unsigned(at("big"), "p", 65535); }, "p: integer '70000' out of range 0..65535"},
        {[&] { read_unsigned(at("ratio"), "p", 65535); }, "p: expected a non-negative integer, found a float '0.5'"},
        {[&] { read_text(at("none"), "t"); }, "t: expected text, found null"},
        {[&] { read_text(at("items"), "t"); }, "t: expected text, found a sequence"},
        {[&] {
             read_choice(at("name"), "m", {"local", "remote"});
         },
         "m: expected 'local' or 'remote', found an integer '0x10'"},
        {[&] { read_unsigned(at("url_in_int"), "n", 10); },
         "n: expected a non-negative integer, found text 'postgres://***@h/db?***'"},
        {[&] { read_mapping(at("items"), "s"); }, "s: expected a mapping, found a sequence"},
    };
    // Only the expected prefix is compared, since to_string may add more after it; every error
    // must also carry a known location.
    for (const Bad& b : bad) {
        try {
            b.read();
            ADD_FAILURE() << "no error for " << b.message;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.error().to_string().substr(0, b.message.size()), b.message);
            EXPECT_TRUE(e.error().where.known());
        }
    }
}

}  // namespace
}  // namespace vl::core::yaml
