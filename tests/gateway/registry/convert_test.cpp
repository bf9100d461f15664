// Registry keys of wire agent ids and the checks on their texts.

#include <gtest/gtest.h>

#include <string>

#include "gateway/src/registry/convert.h"

namespace vl::gateway::registry {
namespace {

// Checks how a wire agent id (organisation, team, DID) maps to 16-byte keys, and how
// validate_proto_zezuz_id judges its texts. The registry key depends on all three parts joined,
// while zezuz_id_of_did depends on the DID alone. Validation returns the first problem found as a
// message, or nothing when the id is acceptable. bytes_of builds an expected key by writing the
// given values, each cut to one byte, into the leading bytes of a default Uuid.
ZezuzKey bytes_of(std::initializer_list<int> values) {
    platform::Uuid id;
    std::size_t i = 0;
    for (int v : values) id.bytes[i++] = static_cast<std::uint8_t>(v);
    return ZezuzKey(id);
}

TEST(WireKeyTest, KeyIsTheDigestPrefixOfTheJoinedTexts) {
    // SHA-256("o/t/a") and SHA-256("//"), first 16 bytes.
    EXPECT_EQ(proto_zezuz_id_to_key({"o", "t", "a"}),
              bytes_of({77, 68, 190, 226, 233, 27, 58, 86, 164, 183, 122, 16, 32, 187, 212, 123}));
    // Conversion accepts empty parts and still yields a key. Refusing an empty DID is left to
    // validate_proto_zezuz_id, checked below.
    EXPECT_EQ(proto_zezuz_id_to_key({"", "", ""}),
              bytes_of({162, 194, 51, 150, 145, 252, 72, 251, 209, 79, 179, 7, 41, 45, 255, 62}));
    // Changing only the team changes the key.
    EXPECT_NE(proto_zezuz_id_to_key({"o", "t", "a"}), proto_zezuz_id_to_key({"o", "u", "a"}));
}

TEST(WireKeyTest, TheAgentIdIsTheDigestPrefixOfTheDidAlone) {
    // SHA-256("a"), first 16 bytes: whatever the organisation and team, unlike the registry key.
    const ZezuzKey expected = bytes_of({202, 151, 129, 18, 202, 27, 189, 202, 250, 194, 49, 179, 154, 35, 220, 77});
    // zezuz_id_of_did returns raw bytes, so the expected key is compared through bytes().
    EXPECT_EQ(zezuz_id_of_did("a"), expected.bytes());
    EXPECT_NE(proto_zezuz_id_to_key({"o", "t", "a"}).bytes(), zezuz_id_of_did("a"));
    // Even with empty organisation and team, the registry key differs from the DID's own digest.
    // The separators are part of the hashed text.
    EXPECT_NE(proto_zezuz_id_to_key({"", "", "a"}).bytes(), zezuz_id_of_did("a"));
}

struct DidCase {
    const char* name;
    WireZezuzId id;
    // nullopt means the id is accepted. Otherwise this is the exact message expected.
    std::optional<std::string> message;
};

class ValidateWireIdTest : public ::testing::TestWithParam<DidCase> {};

TEST_P(ValidateWireIdTest, Message) { EXPECT_EQ(validate_proto_zezuz_id(GetParam().id), GetParam().message); }

// A well-formed did:key DID that serves as the valid DID in every case.
const std::string kDid = "did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK";

// The cases fix the checks in this order. The "did:key:" prefix comes first, and a text shorter
// than it gets the same message. Then come the "z" multibase prefix, a non-empty value and the
// base58btc alphabet, which excludes the digit 0 and spaces. Last come the tenant parts. The final
// case shows that an empty DID is reported before slashes in either tenant part.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateWireIdTest,
    ::testing::Values(
        DidCase{"valid", {"org", "team", kDid}, std::nullopt},
        DidCase{"valid_without_tenant", {"", "", kDid}, std::nullopt},
        DidCase{"empty", {"org", "team", ""}, "zezuz_id is empty"},
        DidCase{"no_prefix",
                {"", "", "did:web:example.com"},
                "zezuz_id is not a did:key DID (missing \"did:key:\" prefix)"},
        DidCase{"short", {"", "", "did:ke"}, "zezuz_id is not a did:key DID (missing \"did:key:\" prefix)"},
        DidCase{"prefix_only",
                {"", "", "did:key:"},
                "zezuz_id is not a valid did:key DID (expected base58btc \"z\" multibase prefix)"},
        DidCase{"other_multibase",
                {"", "", "did:key:f00ff"},
                "zezuz_id is not a valid did:key DID (expected base58btc \"z\" multibase prefix)"},
        DidCase{"z_only", {"", "", "did:key:z"}, "zezuz_id is not a valid did:key DID (empty multibase value)"},
        DidCase{"digit_zero",
                {"", "", "did:key:z6Mk0abc"},
                "zezuz_id is not a valid did:key DID (multibase value is not valid base58btc)"},
        DidCase{"blank",
                {"", "", "did:key:z6Mk abc"},
                "zezuz_id is not a valid did:key DID (multibase value is not valid base58btc)"},
        DidCase{"slash_in_org", {"a/b", "team", kDid}, "org_id is not a valid tenant id (contains \"/\")"},
        DidCase{"slash_in_team", {"org", "/", kDid}, "team_id is not a valid tenant id (contains \"/\")"},
        DidCase{"did_checked_first", {"a/b", "c/d", ""}, "zezuz_id is empty"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateWireIdTest, SlashesCouldOtherwiseCollide) {
    // Both join to "a/b/c/<did>": the check refuses the ambiguous one.
    EXPECT_EQ(proto_zezuz_id_to_key({"a/b", "c", kDid}), proto_zezuz_id_to_key({"a", "b/c", kDid}));
    // A present message means refused. Both spellings are refused, so neither can be registered to
    // take the shared key.
    EXPECT_TRUE(validate_proto_zezuz_id({"a/b", "c", kDid}).has_value());
    EXPECT_TRUE(validate_proto_zezuz_id({"a", "b/c", kDid}).has_value());
}

}  // namespace
}  // namespace vl::gateway::registry
