// API key texts, the key file and validation against Argon2 hashes.

#include "auth/api_key.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/log.h"
#include "platform/runtime.h"
#include "tests/auth/test_support.h"

namespace vl::auth {
namespace {

using testing::cheap_phc;
using testing::TempDir;

// Both are "vl_" plus 32 hex digits, the shape the parse cases accept; kKeyB has letters, so its
// upper-case form is a distinct valid text.
const std::string kKeyA = "vl_00000000000000000000000000000000";
const std::string kKeyB = "vl_0123456789abcdef0123456789abcdef";
// The lookups that kKeyA and kKeyB produce, as asserted below; entries are filed under them to be
// indexed.
const std::string kLookupA = "de2410c648ec83a0";
const std::string kLookupB = "5d4d8d183987f920";

// Leaving `lookup` empty makes the entry unindexed, which is what the unindexed() assertions
// count.
ApiKeyEntry entry(std::string id, std::string hash, std::optional<std::string> lookup = std::nullopt) {
    ApiKeyEntry e;
    e.id = std::move(id);
    e.key_hash = std::move(hash);
    e.scopes = {Scope::Read};
    e.created_at = 1700000000;
    e.key_lookup = std::move(lookup);
    return e;
}

// ---- Key text ------------------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    std::string text;
    std::optional<ApiKeyError> error;
};

class ApiKeyParseTest : public ::testing::TestWithParam<KeyCase> {};

// The case table runs through the checks in order: prefix first, then the length of the part after
// it, then its characters.
TEST_P(ApiKeyParseTest, ChecksPrefixLengthThenCharacters) {
    const auto& c = GetParam();
    auto parsed = ApiKey::parse(c.text);
    if (!c.error) {
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->text(), c.text);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), *c.error);
        // A failing parse must not echo the key body; a text of three bytes or fewer has no body,
        // so a byte none of the cases hold is searched for instead.
        EXPECT_EQ(parsed.error().to_string().find(c.text.size() > 3 ? c.text.substr(3) : "\x01"), std::string::npos)
            << "error text repeats the key";
    }
}

// "vl" fails on the prefix, not the length. invalid_length carries the count after the prefix: 31
// for the 34-byte text, 33 for the 36-byte one. "blank_inside" has the right length (16 + 1 + 15),
// so only its characters fail.
INSTANTIATE_TEST_SUITE_P(
    Formats, ApiKeyParseTest,
    ::testing::Values(KeyCase{"lower_hex", kKeyB, std::nullopt},
                      KeyCase{"upper_hex", "vl_0123456789ABCDEF0123456789ABCDEF", std::nullopt},
                      KeyCase{"empty", "", ApiKeyError::missing_prefix()},
                      KeyCase{"two_bytes", "vl", ApiKeyError::missing_prefix()},
                      KeyCase{"wrong_prefix", "vk_00000000000000000000000000000000", ApiKeyError::missing_prefix()},
                      KeyCase{"prefix_upper", "VL_00000000000000000000000000000000", ApiKeyError::missing_prefix()},
                      KeyCase{"prefix_only", "vl_", ApiKeyError::invalid_length(0)},
                      KeyCase{"thirty_four", "vl_0000000000000000000000000000000", ApiKeyError::invalid_length(31)},
                      KeyCase{"thirty_six", "vl_000000000000000000000000000000000", ApiKeyError::invalid_length(33)},
                      KeyCase{"non_hex", "vl_0000000000000000000000000000000g", ApiKeyError::invalid_character()},
                      KeyCase{"blank_inside", "vl_0000000000000000 000000000000000", ApiKeyError::invalid_character()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiKeyTest, LookupIsTheFirstEightDigestBytesOfTheExactText) {
    EXPECT_EQ(ApiKey::parse(kKeyA)->lookup(), kLookupA);
    EXPECT_EQ(ApiKey::parse(kKeyB)->lookup(), kLookupB);
    // The lookup comes from the exact text, so an upper-case variant of a valid key files
    // elsewhere.
    EXPECT_NE(ApiKey::parse("vl_0123456789ABCDEF0123456789ABCDEF")->lookup(), kLookupB);
}

// ---- Validation ----------------------------------------------------------------------------------

TEST(ApiKeyStoreTest, MalformedKeysAreInvalidWithoutHashing) {
    auto store = ApiKeyStore::from_entries({entry("a", cheap_phc(kKeyA))});
    // A "Bearer " header prefix is not stripped; the text is malformed like the rest and reports
    // Invalid, the same error as an unknown key.
    for (const char* text : {"", "vl_", "vl_0000000000000000000000000000000", "vl_000000000000000000000000000000zz",
                             "Bearer vl_00000000000000000000000000000000"}) {
        auto result = store.validate_detailed(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error(), KeyValidationError::Invalid) << text;
    }
}

TEST(ApiKeyStoreTest, FindsIndexedAndUnindexedEntries) {
    auto store =
        ApiKeyStore::from_entries({entry("indexed", cheap_phc(kKeyA), kLookupA), entry("plain", cheap_phc(kKeyB))});
    // Only the entry built without a lookup is listed, by its index; it is still found by
    // validation.
    EXPECT_EQ(store.unindexed(), std::vector<std::size_t>{1});
    auto a = store.validate_detailed(kKeyA);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->id, "indexed");
    auto b = store.validate_detailed(kKeyB);
    ASSERT_TRUE(b);
    EXPECT_EQ((*b)->id, "plain");
}

TEST(ApiKeyStoreTest, EntryFiledUnderAWrongLookupIsNeverFound) {
    // The hash is of kKeyA but the entry is filed under kKeyB's lookup; kKeyA does not find it.
    auto store = ApiKeyStore::from_entries({entry("misfiled", cheap_phc(kKeyA), kLookupB)});
    auto result = store.validate_detailed(kKeyA);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KeyValidationError::Invalid);
}

TEST(ApiKeyStoreTest, KeyInAnotherCaseIsAnotherKey) {
    auto store = ApiKeyStore::from_entries({entry("b", cheap_phc(kKeyB))});
    EXPECT_TRUE(store.validate_detailed(kKeyB));
    // Case is part of the key: the upper-case text of a stored key is refused.
    EXPECT_FALSE(store.validate_detailed("vl_0123456789ABCDEF0123456789ABCDEF"));
}

TEST(ApiKeyStoreTest, UnparsableHashIsSkippedAndALaterEntryStillMatches) {
    // All three share one lookup; the entries whose hash cannot be used do not end the search
    // before "good".
    auto store = ApiKeyStore::from_entries({entry("broken", "not a phc string", kLookupA),
                                            entry("bcrypt", "$2b$12$abcdefghijklmnopqrstuv", kLookupA),
                                            entry("good", cheap_phc(kKeyA), kLookupA)});
    auto result = store.validate_detailed(kKeyA);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->id, "good");
}

TEST(ApiKeyStoreTest, EntriesSharingALookupAreTriedInFileOrder) {
    // "other" fails its hash; "first" and "second" both hash kKeyA, and the earlier one in file
    // order is returned.
    auto store = ApiKeyStore::from_entries({entry("other", cheap_phc(kKeyB), kLookupA),
                                            entry("first", cheap_phc(kKeyA, 1), kLookupA),
                                            entry("second", cheap_phc(kKeyA, 2), kLookupA)});
    auto result = store.validate_detailed(kKeyA);
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)->id, "first");
}

TEST(ApiKeyStoreTest, RevokedKeyIsToldApart) {
    auto store = ApiKeyStore::from_entries({entry("a", cheap_phc(kKeyA), kLookupA)});
    store.revoke("a");
    auto result = store.validate_detailed(kKeyA);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), KeyValidationError::Revoked);
    // An unrelated key stays Invalid, so Revoked is reported only for the revoked entry's own key.
    EXPECT_EQ(store.validate_detailed(kKeyB).error(), KeyValidationError::Invalid);
}

TEST(ApiKeyStoreTest, EmptyStoreRefusesEveryKey) {
    ApiKeyStore store;
    EXPECT_EQ(store.validate_detailed(kKeyA).error(), KeyValidationError::Invalid);
}

TEST(ApiKeyStoreTest, ValidationOnThePoolResumesWithACopyOfTheEntry) {
    auto store = std::make_shared<ApiKeyStore>(ApiKeyStore::from_entries({entry("a", cheap_phc(kKeyA), kLookupA)}));
    // Revoking an id that no entry has leaves entry "a" usable.
    store->revoke("revoked-elsewhere");
    platform::BlockingPool pool(2);
    boost::asio::io_context io;
    auto task = [&]() -> boost::asio::awaitable<std::pair<std::string, KeyValidationError>> {
        auto good = co_await validate_on_pool(store, kKeyA, pool);
        auto bad = co_await validate_on_pool(store, kKeyB, pool);
        // If the bad key unexpectedly validated, Revoked is recorded, so the Invalid expectation
        // below catches it.
        co_return std::pair{good ? good->id : std::string(), bad ? KeyValidationError::Revoked : bad.error()};
    };
    // use_future hands the coroutine's result to this thread once io.run() has driven it to
    // completion.
    auto future = boost::asio::co_spawn(io, task(), boost::asio::use_future);
    io.run();
    auto [id, error] = future.get();
    EXPECT_EQ(id, "a");
    EXPECT_EQ(error, KeyValidationError::Invalid);
}

// ---- Key file ------------------------------------------------------------------------------------

TEST(ApiKeyFileTest, MissingFileOrEmptyArrayGivesAnEmptyStore) {
    TempDir dir;
    auto missing = ApiKeyStore::load(dir.path() / "absent.json");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->entries().empty());
    // Blank space around an empty array is accepted.
    auto empty = ApiKeyStore::load(dir.write("keys.json", " [ ] "));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries().empty());
}

TEST(ApiKeyFileTest, ReadsObjectAndArrayEntries) {
    TempDir dir;
    const std::string hash = cheap_phc(kKeyA);
    // Entries may be objects with named members (unknown ones ignored, null label) or positional
    // arrays; arrays of 5 and 8 elements are accepted, the fifth being the label and the seventh
    // the org id.
    const std::string text = R"([
      {"id": "k1", "key_hash": ")" +
                             hash + R"(", "scopes": ["read", "admin"], "created_at": 5,
       "label": null, "team_id": "t", "extra": {"ignored": true}, "key_lookup": ")" +
                             kLookupA + R"("},
      ["k2", ")" + hash + R"(", ["write"], 6, "label"],
      ["k3", ")" + hash + R"(", [], 7, null, null, "org", null]
    ])";
    auto store = ApiKeyStore::load(dir.write("keys.json", text));
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_EQ(store->entries().size(), 3u);
    const auto& k1 = store->entries()[0];
    EXPECT_EQ(k1.scopes, (std::vector<Scope>{Scope::Read, Scope::Admin}));
    EXPECT_EQ(k1.team_id, "t");
    EXPECT_EQ(k1.label, std::nullopt);
    EXPECT_EQ(k1.key_lookup, kLookupA);
    EXPECT_EQ(store->entries()[1].label, "label");
    EXPECT_EQ(store->entries()[1].created_at, 6u);
    EXPECT_EQ(store->entries()[2].org_id, "org");
    // Only k1 carries a lookup; all three hash kKeyA, and validation yields k1.
    EXPECT_EQ(store->unindexed(), (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ((*store->validate_detailed(kKeyA))->id, "k1");
}

struct BadFileCase {
    const char* name;
    std::string text;
    std::string message_part;
};

class ApiKeyBadFileTest : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(ApiKeyBadFileTest, WholeFileFailsWithFileParse) {
    TempDir dir;
    // Any bad entry fails the whole load rather than being skipped.
    auto result = ApiKeyStore::load(dir.write("keys.json", GetParam().text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ApiKeyError::Kind::FileParse);
    EXPECT_NE(result.error().message.find(GetParam().message_part), std::string::npos) << result.error().message;
}

// Arrays of 4 and 9 elements are rejected while 5 and 8 load above; entries are numbered from 1 in
// messages; scope names are case-sensitive, as "read" loads but "Read" does not.
INSTANTIATE_TEST_SUITE_P(
    Files, ApiKeyBadFileTest,
    ::testing::Values(
        BadFileCase{"object_not_array", R"({"id": "k"})", "expected an array"},
        BadFileCase{"syntax", "[\n  {\"id\": }\n]", "line 2, column"},
        BadFileCase{"missing_created_at", R"([{"id": "k", "key_hash": "h", "scopes": []}])",
                    "missing field `created_at`"},
        BadFileCase{"duplicate_member", R"([{"id": "k", "id": "j", "key_hash": "h", "scopes": [], "created_at": 1}])",
                    "duplicate member `id`"},
        BadFileCase{"unknown_scope", R"([{"id": "k", "key_hash": "h", "scopes": ["Read"], "created_at": 1}])",
                    "unknown scope"},
        BadFileCase{"negative_created_at", R"([{"id": "k", "key_hash": "h", "scopes": [], "created_at": -1}])",
                    "`created_at`"},
        BadFileCase{"numeric_label", R"([{"id": "k", "key_hash": "h", "scopes": [], "created_at": 1, "label": 4}])",
                    "`label`"},
        BadFileCase{"short_array", R"([["k", "h", [], 1]])", "invalid length 4"},
        BadFileCase{"long_array", R"([["k", "h", [], 1, null, null, null, null, null]])", "invalid length 9"},
        BadFileCase{"string_entry", R"(["k"])", "entry 1"},
        BadFileCase{"second_entry", R"([["k", "h", [], 1, null], {"id": 3}])", "entry 2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiKeyFileTest, ParseErrorsDoNotQuoteTheFile) {
    // The bare key-shaped token is invalid JSON; the error gives its position but not its text.
    auto result = parse_key_file(R"([{"id": "k", "key_hash": vl_00000000000000000000000000000000}])");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().find("vl_0000"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("line 1, column"), std::string::npos) << result.error();
}

TEST(ApiKeyFileTest, DirectoryGivesFileRead) {
    TempDir dir;
    auto result = ApiKeyStore::load(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ApiKeyError::Kind::FileRead);
    // A directory opens for reading but fails when read, giving FileRead with the system's
    // message.
    EXPECT_EQ(result.error().to_string(), "failed to read API key file: Is a directory");
}

TEST(ApiKeyFileTest, WarnsAboutEachEntryWithoutLookup) {
    TempDir dir;
    const std::string text =
        R"([["slow", "h", [], 1, null], ["fast", "h", [], 1, null, null, null, "0011223344556677"]])";
    platform::log::CaptureForTest capture;
    auto store = ApiKeyStore::load(dir.write("keys.json", text));
    ASSERT_TRUE(store);
    EXPECT_TRUE(capture.contains("api key entry has no key_lookup"));
    EXPECT_TRUE(capture.contains("id=slow"));
    EXPECT_FALSE(capture.contains("id=fast"));
}

}  // namespace
}  // namespace vl::auth
