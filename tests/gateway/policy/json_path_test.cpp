// The single-pass payload reader must give exactly the leaves of the DOM
// lookup, or give up. Checked on a table of payloads and paths, on seeded
// random documents (valid and corrupted), and through whole expressions.

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/json_path.h"

namespace vl::gateway::policy {
namespace {

using Paths = std::vector<JsonPathTokens>;

/// What the scanner made of one text: whether it answered, and if it did,
/// whether every leaf matched the DOM's (the first difference otherwise).
struct Comparison {
    // Stays false when the scan declined. In that case compare_with_dom returns at once, leaving
    // found and difference at their defaults.
    bool answered = false;
    std::size_t found = 0;  ///< leaves that name a value
    // Empty when the scan declined or every leaf agreed. Otherwise it names the first differing
    // path and both readings of it.
    std::string difference;
};

// Renders a leaf for failure messages. String leaves are copied out of their view, so the message
// owns its text.
std::string describe(const JsonLeaf& leaf) {
    switch (leaf.kind) {
        case JsonLeaf::Kind::Missing: return "missing";
        case JsonLeaf::Kind::Number: return "number " + std::to_string(leaf.number);
        case JsonLeaf::Kind::String: return "string \"" + std::string(leaf.text) + "\"";
        case JsonLeaf::Kind::Other: return "other";
    }
    // Reached only if kind holds a value outside the four enumerators, since every case above
    // returns.
    return "?";
}

// Numbers compare by bit pattern rather than with ==, so a zero of the wrong sign counts as a
// difference, as the signed-zero table cases check.
bool same_leaf(const JsonLeaf& a, const JsonLeaf& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == JsonLeaf::Kind::Number)
        return std::bit_cast<std::uint64_t>(a.number) == std::bit_cast<std::uint64_t>(b.number);
    if (a.kind == JsonLeaf::Kind::String) return a.text == b.text;
    return true;
}

// Runs the scan first and uses the DOM only to judge it. A declined scan is never compared, and a
// scan that answers on text the DOM refuses is a difference. Otherwise each path's leaf must equal
// the DOM lookup of the same path, and leaves that name a value are counted along the way.
Comparison compare_with_dom(const std::string& json, const Paths& paths) {
    // With exceptions off, unparsable text yields a discarded value instead of throwing, which the
    // check below relies on.
    const nlohmann::json dom = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    JsonPathValues values;
    Comparison out;
    out.answered = values.scan(json, paths);
    if (!out.answered) return out;
    if (dom.is_discarded()) {
        out.difference = "the scan answered on a text the DOM refuses";
        return out;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const JsonLeaf expected = json_leaf(find_json_path(dom, paths[i]));
        const JsonLeaf actual = values.leaf(i);
        if (actual.kind != JsonLeaf::Kind::Missing) ++out.found;
        if (!same_leaf(actual, expected)) {
            std::string path;
            for (const auto& t : paths[i]) path += "/" + t;
            out.difference = "path " + path + ": scan " + describe(actual) + ", dom " + describe(expected);
            return out;
        }
    }
    return out;
}

/// "k<i>": a distinct key per index.
std::string key(std::size_t i) {
    std::string out = "k";
    out += std::to_string(i);
    return out;
}

// Every table case is read through all these paths. The empty path reads the root, numeric-looking
// tokens such as "0", "00" and "-1" probe array indexing, and "" is an empty key.
const Paths kTablePaths = {
    {},  // the root itself
    {"a"}, {"a", "b"}, {"a", "0"}, {"a", "1", "b"},       {"a", "00"},          {"a", "-1"},
    {""},  {"0"},      {"b"},      {"\xC3\xA9t\xC3\xA9"}, {"a", "b", "c", "d"},
};

struct ScanCase {
    std::string json;
    bool answered;  ///< whether the single pass is expected to answer on its own
};

std::ostream& operator<<(std::ostream& os, const ScanCase& c) { return os << c.json; }

class ScanTable : public ::testing::TestWithParam<ScanCase> {};

// Each case fixes whether the scan answers on its own. Either way, no leaf it gives may differ
// from the DOM's.
TEST_P(ScanTable, AgreesWithTheDom) {
    const auto result = compare_with_dom(GetParam().json, kTablePaths);
    EXPECT_EQ(result.answered, GetParam().answered);
    EXPECT_EQ(result.difference, "");
}

// Texts the scan reads by itself: surrounding whitespace, bare scalars at the root, signed zeros,
// exponents, integers just past the 64-bit limits, an integer beyond double precision, a
// subnormal, every escape, surrogate pairs, a NUL escape, unescaped bytes in keys and values, and
// repeated keys under x, which no table path enters.
INSTANTIATE_TEST_SUITE_P(
    Answered, ScanTable,
    ::testing::Values(ScanCase{R"({"a":1})", true}, ScanCase{" \t\r\n{ \"a\" : { \"b\" : \"x\" } } \n", true},
                      ScanCase{R"({"a":[10,{"b":"second"}],"b":null})", true},
                      ScanCase{R"({"a":[],"b":{},"":"empty key"})", true}, ScanCase{R"(["zero",1])", true},
                      ScanCase{R"("top")", true}, ScanCase{"42", true}, ScanCase{R"({"a":true,"b":false})", true},
                      ScanCase{R"({"a":-0})", true}, ScanCase{R"({"a":-0.0})", true},
                      ScanCase{R"({"a":0.1,"b":1e2})", true}, ScanCase{R"({"a":1E-2,"b":2.5e+3})", true},
                      ScanCase{R"({"a":18446744073709551615,"b":18446744073709551616})", true},
                      ScanCase{R"({"a":-9223372036854775808,"b":-9223372036854775809})", true},
                      ScanCase{R"({"a":9007199254740993})", true}, ScanCase{R"({"a":4e-320})", true},
                      ScanCase{R"({"a":"tab\tnew\nquote\" slash\/ back\\ \b\f\r"})", true},
                      ScanCase{R"({"a":"\u00e9\u0041\ud83d\ude00\u0000end"})", true},
                      ScanCase{"{\"\xC3\xA9t\xC3\xA9\":\"\xF0\x9F\x98\x80\",\"b\":\"\x7F\"}", true},
                      ScanCase{R"({"b":{"a":1},"a":{"b":2}})", true}, ScanCase{R"({"x":{"a":1,"a":2},"a":3})", true},
                      ScanCase{R"({"x":[{"y":1}],"a":{"b":[1,2,{"c":{"d":"deep"}}]}})", true}));

// The expected false covers two kinds of text: valid text the scan will not rely on, and text that
// is not JSON. In neither case may the scan answer.
INSTANTIATE_TEST_SUITE_P(
    LeftToTheDom, ScanTable,
    ::testing::Values(
        // The DOM keeps the last of repeated keys.
        ScanCase{R"({"a":1,"a":2})", false}, ScanCase{R"({"a":{"b":1},"a":{"b":2}})", false},
        ScanCase{R"({"a":{"b":1,"b":"two"}})", false},
        // Escaped keys, a byte order mark, text after a NUL.
        ScanCase{R"({"\u0061":1})", false}, ScanCase{"\xEF\xBB\xBF{\"a\":1}", false},
        ScanCase{std::string("{\"a\":1}\0tail", 11), false},
        // Numbers the DOM refuses or rounds on its own.
        ScanCase{R"({"b":1e400})", false}, ScanCase{R"({"b":-1e309})", false}, ScanCase{R"({"a":1e-400})", false},
        // Not JSON at all.
        ScanCase{"", false}, ScanCase{"not json", false}, ScanCase{R"({"a":1,})", false}, ScanCase{R"([1,])", false},
        ScanCase{R"({"a":01})", false}, ScanCase{R"({"a":1.})", false}, ScanCase{R"({"a":.5})", false},
        ScanCase{R"({"a":+1})", false}, ScanCase{R"({"a":-})", false}, ScanCase{R"({"a":1e})", false},
        ScanCase{R"({"a":tru})", false}, ScanCase{R"({"a":1} {"a":2})", false}, ScanCase{R"({"a" 1})", false},
        ScanCase{R"({a:1})", false}, ScanCase{R"({"a":"\x"})", false}, ScanCase{R"({"a":"\ud800"})", false},
        ScanCase{R"({"a":"\udc00\ud800"})", false}, ScanCase{R"({"a":"\ud800\u0041"})", false},
        ScanCase{R"({"a":"\u12g4"})", false}, ScanCase{"{\"a\":\"raw\ncontrol\"}", false},
        ScanCase{"{\"a\":\"\xC0\x80\"}", false}, ScanCase{"{\"a\":\"\xED\xA0\x80\"}", false},
        ScanCase{"{\"a\":\"\xF4\x90\x80\x80\"}", false}, ScanCase{"{\"a\":\"\xE2\x82\"}", false},
        ScanCase{R"({"a":[1,2)", false}, ScanCase{R"({"a":"unterminated)", false},
        ScanCase{R"(/* comment */ {"a":1})", false}, ScanCase{"{\"a\":1}\v", false}));

// nested(2) is "[[1]]": depth arrays around a single 1. The path 0/0 names the 1 itself at depth 2
// and an inner array at any greater depth.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// kMaxDepth levels of nesting is the most the scan reads. One more level and it declines, even
// though the path is only two tokens deep.
TEST(JsonPathScan, DeepDocumentsAreLeftToTheDom) {
    const Paths paths = {{"0", "0"}};
    EXPECT_TRUE(compare_with_dom(nested(JsonPathValues::kMaxDepth), paths).answered);
    EXPECT_FALSE(compare_with_dom(nested(JsonPathValues::kMaxDepth + 1), paths).answered);
}

// kMaxPaths + 1 paths are declined whatever the text says. With the last one popped, the full
// kMaxPaths set is answered and agrees with the DOM.
TEST(JsonPathScan, TooManyPathsAreLeftToTheDom) {
    Paths paths;
    for (std::size_t i = 0; i <= JsonPathValues::kMaxPaths; ++i) paths.push_back({key(i)});
    EXPECT_FALSE(compare_with_dom(R"({"k1":1})", paths).answered);
    paths.pop_back();
    const auto result = compare_with_dom(R"({"k1":1,"k63":"last"})", paths);
    EXPECT_TRUE(result.answered);
    EXPECT_EQ(result.difference, "");
}

TEST(JsonPathScan, LeavesViewDecodedTextsAfterTheScan) {
    // Many escaped leaves: the decoded buffer grows while later leaves are read.
    std::string json = "{";
    Paths paths;
    for (std::size_t i = 0; i < 40; ++i) {
        json += i > 0 ? ",\"" : "\"";
        json += key(i);
        json += "\":\"line\\n";
        json.append(i, 'x');
        json += "\"";
        paths.push_back({key(i)});
    }
    json += "}";
    // Each leaf's text is a view into decoded storage. Reading all 40 only after the scan checks
    // that those views still hold once later escapes have grown the storage; for example, leaf 2
    // should be line, a newline, then xx.
    JsonPathValues values;
    ASSERT_TRUE(values.scan(json, paths));
    for (std::size_t i = 0; i < 40; ++i) {
        std::string expected = "line\n";
        expected.append(i, 'x');
        EXPECT_EQ(values.leaf(i).text, expected);
    }
}

TEST(JsonPathScan, StringBytesAreCheckedAtEveryOffset) {
    // Strings are checked several bytes at a time: put each kind of special
    // byte at every offset of a long string, in a value and in a key.
    const std::string specials[] = {"\\n", "\\u00e9", "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xFF", "\xC3", "\\q", "\""};
    for (const std::string& special : specials) {
        for (std::size_t offset = 0; offset < 20; ++offset) {
            std::string text = std::string(offset, 'x') + special + std::string(20 - offset, 'y');
            for (const bool in_key : {false, true}) {
                const std::string json = in_key ? R"({")" + text + R"(":"v"})" : R"({"a":")" + text + R"("})";
                // Path a reads the special in the value form, and path text reads it in the key
                // form, so it is looked up wherever it sits.
                const auto result = compare_with_dom(json, {{"a"}, {text}});
                // Validity comes from the DOM's own parse rather than a per-special list, so a
                // lone quote or an unknown escape simply counts as invalid.
                const bool valid = !nlohmann::json::parse(json, nullptr, false).is_discarded();
                const bool escaped_key = in_key && special.front() == '\\';
                EXPECT_EQ(result.answered, valid && !escaped_key) << json;
                EXPECT_EQ(result.difference, "") << json;
            }
        }
    }
}

/// Seeded random JSON: a small key alphabet so that paths hit and keys repeat,
/// every number and string form, and corruption of some documents.
class RandomJson {
public:
    // A fixed seed makes every document and path list reproducible, so a reported document number
    // always names the same input.
    explicit RandomJson(std::uint32_t seed) : rng_(seed) {}

    // Nine in ten documents are a container, three quarters of those objects, and the rest are a
    // bare value. One in ten is then corrupted, which may still leave valid JSON, and one in ten
    // is padded with whitespace.
    std::string document() {
        std::string out;
        if (chance(90)) {
            container(out, 0, chance(75) ? '{' : '[');
        } else {
            value(out, 0);
        }
        if (chance(10)) corrupt(out);
        if (chance(10)) out = " " + out + "\n";
        return out;
    }

    /// Paths for `json`: some walked down its DOM (so they name something),
    /// some made of random tokens.
    Paths paths(const std::string& json) {
        const nlohmann::json dom = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
        // Draws one to five paths. When the text parses, each path is walked down the DOM three
        // times in five; otherwise every path is one to four random tokens.
        Paths out(pick(1, 5));
        for (auto& path : out) {
            if (!dom.is_discarded() && chance(60)) {
                walk(dom, path);
            } else {
                path.resize(pick(1, 4));
                for (auto& token : path) token = kTokens[pick(0, std::size(kTokens) - 1)];
            }
        }
        return out;
    }

private:
    // The tokens overlap the generated keys and small array indices, so random paths sometimes hit
    // a value.
    static constexpr const char* kTokens[] = {"a", "b", "c", "0", "1", "2", "", "00", "x y"};
    static constexpr const char* kLiterals[] = {"true", "false", "null"};
    // A small key set makes repeated keys within one object common, and the escaped entry puts
    // escaped keys into documents. The scan may leave either case to the DOM.
    static constexpr const char* kKeys[] = {"a", "b", "c", "0", "1", "", "x y", "\\u0061", "\xC3\xA9"};

    // Descends from the root, taking a random child four times in five at each level and stopping
    // at scalars and empty containers, so the path names an existing value. Object children are
    // picked by position in the DOM's own iteration order.
    void walk(const nlohmann::json& root, JsonPathTokens& path) {
        const nlohmann::json* node = &root;
        while (!node->empty() && (node->is_object() || node->is_array()) && chance(80)) {
            const std::size_t n = pick(0, node->size() - 1);
            if (node->is_array()) {
                path.push_back(std::to_string(n));
                node = &(*node)[n];
            } else {
                auto it = node->begin();
                std::advance(it, static_cast<std::ptrdiff_t>(n));
                path.push_back(it.key());
                node = &*it;
            }
        }
        // A walk that stopped at the root adds one random token, so every path has at least one
        // token.
        if (path.empty()) path.push_back(kTokens[pick(0, std::size(kTokens) - 1)]);
    }

    std::size_t pick(std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
    }
    // True with probability percent/100. For example, chance(10) holds for the ten outcomes 1
    // through 10 of pick(1, 100), whose bounds are both inclusive.
    bool chance(std::size_t percent) { return pick(1, 100) <= percent; }

    void value(std::string& out, int depth) {
        // From depth 4 on, only kinds 0 to 3 are drawn, all scalars, which caps documents at four
        // nested containers. Strings are drawn for both kind 1 and kind 3, so they come twice as
        // often as numbers.
        const std::size_t kind = depth >= 4 ? pick(0, 3) : pick(0, 5);
        switch (kind) {
            case 0: number(out); break;
            case 1: string(out); break;
            case 2: out += kLiterals[pick(0, std::size(kLiterals) - 1)]; break;
            case 3: string(out); break;
            case 4: container(out, depth, '{'); break;
            default: container(out, depth, '['); break;
        }
    }

    void container(std::string& out, int depth, char open) {
        out += open;
        // Zero to four members, with optional spaces around commas and after colons, so empty
        // containers and repeated keys both occur.
        const std::size_t n = pick(0, 4);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) out += chance(50) ? "," : " , ";
            if (open == '{') {
                out += "\"";
                out += kKeys[pick(0, std::size(kKeys) - 1)];
                out += chance(80) ? "\":" : "\" :\t";
            }
            value(out, depth + 1);
        }
        out += open == '{' ? '}' : ']';
    }

    void digits(std::string& out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + pick(0, 9));
    }

    // Always a well-formed JSON number. A lone 0 or a nonzero digit starts the integer part, so no
    // leading zeros appear, and a fraction or exponent always has at least one digit. The rare
    // long forms give 16 to 26 integer digits, fractions of up to 25 digits and exponents from 290
    // to 330, near the limits of a double.
    void number(std::string& out) {
        if (chance(30)) out += '-';
        if (chance(20)) {
            out += '0';
        } else {
            out += static_cast<char>('1' + pick(0, 8));
            digits(out, chance(10) ? pick(15, 25) : pick(0, 4));
        }
        if (chance(30)) {
            out += '.';
            digits(out, pick(1, chance(10) ? 25 : 4));
        }
        if (chance(25)) {
            out += chance(50) ? 'e' : 'E';
            if (chance(50)) out += chance(50) ? '+' : '-';
            out += std::to_string(chance(10) ? pick(290, 330) : pick(0, 30));
        }
    }

    // Zero to four pieces, each an escape, a surrogate pair, raw bytes or plain text, so every
    // JSON escape form shows up across documents.
    void string(std::string& out) {
        static constexpr const char* kPieces[] = {
            "a",    "rm -rf",    " ",       "\\\"",    "\\\\",           "\\/",      "\\n",
            "\\t",  "\\b\\f\\r", "\\u00e9", "\\u0000", "\\ud83d\\ude00", "\xC3\xA9", "\xF0\x9F\x98\x80",
            "\x7F",
        };
        out += '"';
        const std::size_t n = pick(0, 4);
        for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(0, std::size(kPieces) - 1)];
        out += '"';
    }

    // Makes one random edit at position at: insert a noise byte, erase the byte there, or cut the
    // text. at may equal the size, in which case an erase does nothing and a cut leaves the text
    // whole, so a corrupted document can still be valid.
    void corrupt(std::string& out) {
        static constexpr const char kNoise[] = {',',  ':', '{',  '}',    '[',    ']', '"',
                                                '\\', '0', '\0', '\xFF', '\x01', 'e'};
        const std::size_t at = pick(0, out.size());
        switch (pick(0, 2)) {
            case 0: out.insert(at, 1, kNoise[pick(0, std::size(kNoise) - 1)]); break;
            case 1:
                if (at < out.size()) out.erase(at, 1);
                break;
            default: out.resize(at); break;
        }
    }

    std::mt19937 rng_;
};

TEST(JsonPathScan, RandomDocumentsAgreeWithTheDom) {
    // With a fixed seed, every run is the same. ASSERT stops at the first document that differs
    // and prints its index and text.
    RandomJson random(20240611u);
    std::size_t answered = 0;
    std::size_t found = 0;
    constexpr std::size_t kDocuments = 20000;
    for (std::size_t i = 0; i < kDocuments; ++i) {
        const std::string json = random.document();
        const Paths paths = random.paths(json);
        const auto result = compare_with_dom(json, paths);
        ASSERT_EQ(result.difference, "") << "document #" << i << ": " << json;
        if (result.answered) ++answered;
        found += result.found;
    }
    // Most documents are valid and free of repeated or escaped keys on a
    // path, and many paths name a value: the comparison is not vacuous.
    EXPECT_GT(answered, kDocuments / 2);
    EXPECT_GT(found, kDocuments / 2);
}

/// Several clauses reading several paths of one payload: each clause must
/// see its own path's value, however the paths are shared and ordered.
struct MultiPathCase {
    std::string expr;
    std::string args;
    bool expected;
};

std::ostream& operator<<(std::ostream& os, const MultiPathCase& c) { return os << c.expr << " on " << c.args; }

class MultiPath : public ::testing::TestWithParam<MultiPathCase> {};

// Each case is evaluated both through a compiled expression and through the one-shot
// evaluate_condition, and both must give the expected answer.
TEST_P(MultiPath, EachClauseReadsItsOwnPath) {
    const MultiPathCase& c = GetParam();
    const core::GovernanceAction action = core::ToolCall{"t", c.args};
    EXPECT_EQ(CompiledExpression::compile(c.expr).evaluate(action, std::nullopt, nullptr), c.expected);
    EXPECT_EQ(evaluate_condition(c.expr, action, std::nullopt, nullptr), c.expected);
}

// Repeated keys resolve to their last value, as in the DOM, so n is 600 in the first repeated case
// and 1 in the second. The trailing-comma payload shows that no args clause holds when the DOM
// refuses the payload, so even a tautology on n is false. The tool_result cases show that such a
// clause does not hold on a tool call. In the nested cases, a[0] is a deep array and a[1] is 2.
INSTANTIATE_TEST_SUITE_P(
    Payloads, MultiPath,
    ::testing::Values(MultiPathCase{"args.a == 1 AND args.b == \"x\"", R"({"a":1,"b":"x"})", true},
                      MultiPathCase{"args.a == 1 AND args.b == \"x\"", R"({"a":1,"b":"y"})", false},
                      MultiPathCase{"args.b == 1 OR args.a == \"x\" OR args.a.c > 2", R"({"a":{"c":3},"b":"1"})", true},
                      MultiPathCase{"args.b == 1 OR args.a == \"x\" OR args.a.c > 2", R"({"a":{"c":2},"b":"1"})",
                                    false},
                      MultiPathCase{"args.a > 5 OR tool == \"t\" AND args.a < 0", R"({"a":-1})", true},
                      MultiPathCase{"args.a > 5 OR tool == \"t\" AND args.a < 0", R"({"a":3})", false},
                      MultiPathCase{"tool_result.a == 1 OR args.a == 1", R"({"a":1})", true},
                      MultiPathCase{"tool_result.a == 1 AND args.a == 1", R"({"a":1})", false},
                      MultiPathCase{"args.items.1.name starts_with \"b\" AND args.items.0.name == \"a\"",
                                    R"({"items":[{"name":"a"},{"name":"bob"}]})", true},
                      MultiPathCase{"args.cmd contains \"rm\" AND args.cmd contains \"\\\"\"",
                                    R"({"cmd":"echo \"x\" && rm -rf /"})", true},
                      MultiPathCase{"args.cmd == \"caf\u00e9\"", R"({"cmd":"caf\u00e9"})", true},
                      // Repeated keys and invalid text go through the DOM with the same answers.
                      MultiPathCase{"args.n > 500 AND args.m == 1", R"({"n":1,"m":1,"n":600})", true},
                      MultiPathCase{"args.n > 500", R"({"n":600,"n":1})", false},
                      MultiPathCase{"args.n > 500 OR args.n <= 500", R"({"n":600,})", false},
                      MultiPathCase{"args.n not_in [\"a\"] OR args.n == 1e400", R"({"n":1e400})", false},
                      // Nesting past what one scan reads goes through the DOM too; values deeper than
                      // every path are left out of it without moving their later siblings.
                      MultiPathCase{"args.a.1 == 2", R"({"a":[)" + nested(200) + R"(,2]})", true},
                      MultiPathCase{"args.a.0 == 2", R"({"a":[)" + nested(200) + R"(,2]})", false},
                      MultiPathCase{"args.b == \"x\"", R"({"a":)" + nested(100000) + R"(,"b":"x"})", true},
                      MultiPathCase{"args.b == \"x\" OR args.b != \"x\"", R"({"b":"x","a":)" + std::string(100000, '['),
                                    false}));

// Builds kMaxPaths + 1 OR clauses, one per index, which is more distinct paths than one scan
// holds. Evaluation must still find the k64 clause true on 64, and every clause false on 63.
TEST(MultiPath, MoreDistinctPathsThanOneScanHoldsStillEvaluate) {
    std::string expr;
    for (std::size_t i = 0; i <= JsonPathValues::kMaxPaths; ++i) {
        if (i > 0) expr += " OR ";
        expr += "args." + key(i) + " == " + std::to_string(i);
    }
    const auto compiled = CompiledExpression::compile(expr);
    EXPECT_TRUE(compiled.evaluate(core::ToolCall{"t", R"({"k64":64})"}, std::nullopt, nullptr));
    EXPECT_FALSE(compiled.evaluate(core::ToolCall{"t", R"({"k64":63})"}, std::nullopt, nullptr));
}

}  // namespace
}  // namespace vl::gateway::policy
