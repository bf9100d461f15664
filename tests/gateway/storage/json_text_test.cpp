// The stored-form check that lets the audit storage stage keep a payload's text instead of parsing it.

#include "gateway/src/storage/json_text.h"

#include <gtest/gtest.h>

#include <random>

namespace vl::gateway::storage {
namespace {

// The form the store keeps: what a parse and a dump make of the text, or nothing when it does not parse.
std::optional<std::string> dumped(std::string_view text) {
    // With exceptions off, text that does not parse comes back as a discarded value instead of
    // throwing. This gives the reference answer for what the store would keep.
    auto parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed.dump();
}

TEST(CompactJson, AcceptsOnlyTextEqualToItsDump) {
    // 128 levels of nesting are within the depth limit passed to is_compact_json; 129 levels must
    // be refused even though the text parses.
    const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
    const std::string deep_too = std::string(129, '[') + std::string(129, ']');
    const struct {
        std::string text;
        bool compact;
    } cases[] = {
        {R"({})", true},
        {R"([])", true},
        {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
        {R"("x")", true},
        {"42", true},
        {"-42", true},
        {"0", true},
        {"-9223372036854775808", true},
        {"18446744073709551615", true},
        {R"("\u0001\u001f\n\t\r\b\f\"\\")", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \x7f /\"", true},
        {R"({"A":1,"B":2,"a":3})", true},  // byte order: upper case first
        {"{\"a\":1,\"\xc3\xa9\":2}", true},
        {deep_ok, true},
        {deep_too, false},
        {R"({"b":1,"a":2})", false},  // a parse would reorder
        {R"({"a":1,"a":2})", false},  // a parse keeps one
        {R"({ "a":1})", false},
        {"[1, 2]", false},
        {"1.5", false},
        {"1e3", false},
        {"-0", false},
        {"01", false},
        {"18446744073709551616", false},  // parses as a float
        {"-9223372036854775809", false},
        {R"("\/")", false},
        {R"("\u0041")", false},
        {R"("\u001F")", false},  // the dump writes lower-case hex
        {R"("\u0009")", false},  // the dump writes \t
        {R"("\ud83d\ude42")", false},
        {R"({"\u0001":1})", false},
        {"\"\xff\"", false},
        {"\"\xed\xa0\x80\"", false},  // a surrogate
        {"\"\xc0\xaf\"", false},      // overlong
        {"\"\xf4\x90\x80\x80\"", false},
        {"\"\xe2\x82\"", false},
        {"\"tab\tinside\"", false},
        {R"("open)", false},
        {R"({"a":1}x)", false},
        {R"({"a"})", false},
        {R"([1,])", false},
        {"", false},
        {"tru", false},
        {"abc", false},
    };
    // For each accepted text, the test also checks that the library's own dump reproduces it, so
    // the table cannot call a text compact that the library would write differently.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_compact_json(c.text, 128), c.compact);
        if (c.compact) {
            EXPECT_EQ(dumped(c.text), c.text);
        }
    }
}

// Builds random values from nulls, booleans, 64-bit integers, strings and nested containers, but
// no floating-point numbers. The string pieces include NUL, control characters, escapes and
// multi-byte UTF-8, and the keys include the empty string. Past depth 3 only scalars are picked,
// which stops the recursion. Repeated keys overwrite one another, so objects never hold
// duplicates.
Json random_value(std::mt19937_64& rng, int depth) {
    const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const auto random_text = [&] {
        static const std::string pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", std::string(1, '\0'),
                                             "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82"};
        std::string out;
        for (std::size_t n = pick(6); n > 0; --n) out += pieces[pick(std::size(pieces))];
        return out;
    };
    switch (depth > 3 ? pick(5) : pick(7)) {
        case 0:
            return nullptr;
        case 1:
            return pick(2) == 0;
        case 2:
            return static_cast<std::int64_t>(rng());
        case 3:
            return static_cast<std::uint64_t>(rng());
        case 4:
            return random_text();
        case 5: {
            Json array = Json::array();
            for (std::size_t n = pick(4); n > 0; --n) array.push_back(random_value(rng, depth + 1));
            return array;
        }
        default: {
            static const char* const keys[] = {"", "a", "b", "ab", "B", "\xc3\xa9", "a b", "z/"};
            Json object = Json::object();
            for (std::size_t n = pick(4); n > 0; --n) object[keys[pick(std::size(keys))]] = random_value(rng, depth + 1);
            return object;
        }
    }
}

TEST(CompactJson, EveryDumpOfIntegersAndTextIsKeptAndEveryKeptTextIsItsDump) {
    // A fixed seed makes any failing text reproducible.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 20000; ++i) {
        // Every dump of such a value must be accepted, so the check never refuses its own output.
        const std::string text = random_value(rng, 0).dump();
        ASSERT_TRUE(is_compact_json(text, 128)) << text;
    }
    // Mangled dumps: whatever the check keeps must be its own dump.
    static const char bytes[] = {' ', ',', ':', '"', '\\', 'u', '0', '1', '.', 'e', '-', '{', '}', '[', ']', '\xc3'};
    for (int i = 0; i < 20000; ++i) {
        std::string text = random_value(rng, 0).dump();
        // Applies one or two edits. The emptiness check keeps the modulo on the next line from
        // dividing by zero.
        for (int edits = 1 + static_cast<int>(rng() % 2); edits > 0 && !text.empty(); --edits) {
            const std::size_t at = rng() % text.size();
            switch (rng() % 3) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, bytes[rng() % sizeof bytes]);
                    break;
                default:
                    text[at] = bytes[rng() % sizeof bytes];
            }
        }
        // Only soundness is required here: an accepted text must equal its dump. A valid text that
        // the check refuses is not a failure in this loop.
        if (is_compact_json(text, 128)) {
            ASSERT_EQ(dumped(text), text) << text;
        }
    }
}

TEST(CompactJson, PayloadTextOfARowPrefersTheWritersText) {
    StorageAuditEvent event;
    // A row without a payload yields a successful result that holds no text.
    EXPECT_EQ(*audit_payload_text(event), std::nullopt);
    event.payload = Json::parse(R"({"b":1,"a":2})");
    // A parsed payload is written as its dump, with keys sorted.
    EXPECT_EQ(*audit_payload_text(event), R"({"a":2,"b":1})");
    event.payload.reset();
    event.payload_text = R"({"a":2,"b":1})";
    // With only payload_text set, the writer's text is returned as it stands.
    EXPECT_EQ(*audit_payload_text(event), R"({"a":2,"b":1})");
    StorageAuditEvent invalid;
    invalid.payload = Json(std::string("\xff"));
    // A payload string that is not valid UTF-8 yields a failed result rather than text.
    EXPECT_FALSE(audit_payload_text(invalid).has_value());
}

}  // namespace
}  // namespace vl::gateway::storage
