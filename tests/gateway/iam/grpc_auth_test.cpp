// Credential-token extraction and the strict and lenient interceptors over a real registry.

#include "gateway/src/iam/grpc_auth.h"

#include <gtest/gtest.h>

#include "gateway/src/registry/store.h"
#include "platform/log.h"
#include "platform/metrics.h"

namespace vl::gateway::iam {
namespace {

using registry::ZezuzRecord;
using registry::ZezuzRegistry;

// ---- extract_token -------------------------------------------------------------------------------

struct ExtractCase {
    const char* name;
    Metadata metadata;
    // The token extract_token must return; nullopt when no usable token is present.
    std::optional<std::string> token;
};

class ExtractTokenTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractTokenTest, FindsTheToken) { EXPECT_EQ(extract_token(GetParam().metadata), GetParam().token); }

// Taken together: x-vl-credential-token is read first, trimmed of spaces and tabs, and its first
// value counts. A blank, non-ASCII or control-character value falls back to authorization. There,
// only "Bearer" or "bearer" followed by a space counts; outer blanks are trimmed and inner ones
// kept. An empty or non-ASCII token gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Metadata, ExtractTokenTest,
    ::testing::Values(
        ExtractCase{"none", {}, std::nullopt},
        ExtractCase{"credential_header", {{"x-vl-credential-token", "tok"}}, "tok"},
        ExtractCase{"credential_header_trimmed", {{"x-vl-credential-token", " \ttok \t"}}, "tok"},
        ExtractCase{"credential_wins", {{"authorization", "Bearer other"}, {"x-vl-credential-token", "tok"}}, "tok"},
        ExtractCase{"first_value_counts", {{"x-vl-credential-token", "one"}, {"x-vl-credential-token", "two"}}, "one"},
        ExtractCase{
            "blank_credential_falls_back", {{"x-vl-credential-token", "   "}, {"authorization", "Bearer b"}}, "b"},
        ExtractCase{"non_ascii_credential_falls_back",
                    {{"x-vl-credential-token", "t\xc3\xa9"}, {"authorization", "Bearer b"}},
                    "b"},
        ExtractCase{"control_char_credential_falls_back",
                    {{"x-vl-credential-token", "t\x01"}, {"authorization", "bearer b"}},
                    "b"},
        ExtractCase{"bearer", {{"authorization", "Bearer abc"}}, "abc"},
        ExtractCase{"bearer_lower", {{"authorization", "bearer abc"}}, "abc"},
        ExtractCase{"bearer_padded", {{"authorization", "  Bearer \t abc  "}}, "abc"},
        ExtractCase{"bearer_inner_blank_kept", {{"authorization", "Bearer a b"}}, "a b"},
        ExtractCase{"bearer_upper", {{"authorization", "BEARER abc"}}, std::nullopt},
        ExtractCase{"bearer_mixed", {{"authorization", "BeArEr abc"}}, std::nullopt},
        ExtractCase{"bearer_alone", {{"authorization", "Bearer"}}, std::nullopt},
        ExtractCase{"bearer_blanks", {{"authorization", "Bearer    "}}, std::nullopt},
        ExtractCase{"bearer_tab_separator", {{"authorization", "Bearer\tabc"}}, std::nullopt},
        ExtractCase{"basic_scheme", {{"authorization", "Basic abc"}}, std::nullopt},
        ExtractCase{"non_ascii_authorization", {{"authorization", "Bearer \xff"}}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Interceptors --------------------------------------------------------------------------------

registry::ZezuzKey id_of(std::uint8_t n) {
    // Keys differ only in their last byte, so ids 1, 2, 3 and 9 are distinct.
    platform::Uuid id;
    id.bytes[15] = n;
    return registry::ZezuzKey(id);
}

ZezuzRecord record(registry::ZezuzKey id, std::string token, std::optional<std::string> team,
                   std::optional<std::string> org) {
    ZezuzRecord r;
    r.zezuz_id = id;
    r.name = "agent";
    r.credential_token = std::move(token);
    // Each record is its own root.
    r.root_zezuz_id = id;
    r.team_id = std::move(team);
    r.org_id = std::move(org);
    return r;
}

class InterceptorTest : public ::testing::Test {
protected:
    // Three states: id 1 is active with a team and an org, id 2 is suspended without a team, and
    // id 3 is deregistered with orphan cascade. The cases below refer to these ids and tokens.
    void SetUp() override {
        ASSERT_TRUE(registry_->register_zezuz(record(id_of(1), "token-active", "team-a", "org-a")));
        ASSERT_TRUE(registry_->register_zezuz(record(id_of(2), "token-suspended", std::nullopt, "org-b")));
        ASSERT_TRUE(registry_->register_zezuz(record(id_of(3), "token-gone", "team-c", std::nullopt)));
        ASSERT_TRUE(registry_->suspend_zezuz(id_of(2), registry::SuspendReason::manual()));
        ASSERT_TRUE(registry_->deregister(id_of(3), registry::kOrphanCascade));
        // Baselines are read after setup, so each test checks only its own increments of the
        // rejection counter.
        missing_before_ = rejected("missing");
        invalid_before_ = rejected("invalid");
    }

    static std::uint64_t rejected(const char* reason) {
        return platform::metrics::counter_value("vl_grpc_auth_rejected_total", {{"reason", reason}});
    }
    std::uint64_t missing_delta() const { return rejected("missing") - missing_before_; }
    std::uint64_t invalid_delta() const { return rejected("invalid") - invalid_before_; }

    std::shared_ptr<ZezuzRegistry> registry_ = std::make_shared<ZezuzRegistry>();
    std::uint64_t missing_before_ = 0;
    std::uint64_t invalid_before_ = 0;
};

struct StrictCase {
    const char* name;
    Metadata metadata;
    // nullopt means the call is let through; the two counts are the expected increments for each
    // reason.
    std::optional<Status> status;
    std::optional<VerifiedCaller> caller;
    std::uint64_t missing = 0;
    std::uint64_t invalid = 0;
};

class StrictInterceptorTest : public InterceptorTest, public ::testing::WithParamInterface<StrictCase> {};

TEST_P(StrictInterceptorTest, AttachesOrRefusesAndCounts) {
    const auto& c = GetParam();
    Extensions extensions;
    // Captures log output during the call. Every registered token starts with "token-", so finding
    // that text means a token was logged.
    platform::log::CaptureForTest capture;
    auto status = auth_interceptor(registry_)(c.metadata, extensions);
    EXPECT_EQ(status, c.status);
    const VerifiedCaller* attached = extensions.get<VerifiedCaller>();
    EXPECT_EQ(attached ? std::optional<VerifiedCaller>(*attached) : std::nullopt, c.caller);
    EXPECT_EQ(missing_delta(), c.missing);
    EXPECT_EQ(invalid_delta(), c.invalid);
    EXPECT_FALSE(capture.contains("token-")) << "a token reached the log";
}

// Both refusals share one code and differ only in the message.
const Status kMissing{16, "missing credential token", {}, {}};
const Status kInvalid{16, "invalid credential token", {}, {}};

// A suspended agent still resolves, while a deregistered one counts as invalid. An empty bearer
// counts as missing. An invalid credential header is refused even when a valid bearer token is
// also present, so no fallback happens after a header that carried a value.
INSTANTIATE_TEST_SUITE_P(
    Calls, StrictInterceptorTest,
    ::testing::Values(
        StrictCase{"active_agent",
                   {{"x-vl-credential-token", "token-active"}},
                   std::nullopt,
                   VerifiedCaller{id_of(1), "team-a", "org-a"}},
        StrictCase{"bearer_form",
                   {{"authorization", "Bearer token-active"}},
                   std::nullopt,
                   VerifiedCaller{id_of(1), "team-a", "org-a"}},
        StrictCase{"suspended_agent_still_resolves",
                   {{"x-vl-credential-token", "token-suspended"}},
                   std::nullopt,
                   VerifiedCaller{id_of(2), std::nullopt, "org-b"}},
        StrictCase{"no_metadata", {}, kMissing, std::nullopt, 1, 0},
        StrictCase{"bearer_without_token", {{"authorization", "Bearer   "}}, kMissing, std::nullopt, 1, 0},
        StrictCase{"unknown_token", {{"x-vl-credential-token", "token-unknown"}}, kInvalid, std::nullopt, 0, 1},
        StrictCase{"deregistered_agent", {{"x-vl-credential-token", "token-gone"}}, kInvalid, std::nullopt, 0, 1},
        StrictCase{"credential_header_wins_even_when_invalid",
                   {{"x-vl-credential-token", "token-unknown"}, {"authorization", "Bearer token-active"}},
                   kInvalid,
                   std::nullopt,
                   0,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

// The lenient form lets every call through and attaches a caller only for a known token;
// lower-case bearer is accepted and neither counter moves.
TEST_F(InterceptorTest, LenientInterceptorNeverRefusesOrCounts) {
    const auto lenient = optional_auth_interceptor(registry_);
    Extensions none;
    EXPECT_EQ(lenient({}, none), std::nullopt);
    EXPECT_EQ(none.get<VerifiedCaller>(), nullptr);

    Extensions unknown;
    EXPECT_EQ(lenient({{"x-vl-credential-token", "token-unknown"}}, unknown), std::nullopt);
    EXPECT_EQ(unknown.get<VerifiedCaller>(), nullptr);

    Extensions known;
    EXPECT_EQ(lenient({{"authorization", "bearer token-active"}}, known), std::nullopt);
    ASSERT_NE(known.get<VerifiedCaller>(), nullptr);
    EXPECT_EQ(known.get<VerifiedCaller>()->zezuz_id, id_of(1));
    EXPECT_EQ(missing_delta(), 0u);
    EXPECT_EQ(invalid_delta(), 0u);
}

TEST_F(InterceptorTest, LaterCallerReplacesAnEarlierOne) {
    Extensions extensions;
    extensions.insert(VerifiedCaller{id_of(9), "stale", "stale"});
    // An empty status means the call passed; the stale caller inserted above is replaced, not
    // kept.
    EXPECT_FALSE(auth_interceptor(registry_)({{"x-vl-credential-token", "token-active"}}, extensions));
    EXPECT_EQ(*extensions.get<VerifiedCaller>(), (VerifiedCaller{id_of(1), "team-a", "org-a"}));
}

TEST_F(InterceptorTest, ResolveCallerCopiesTheRecordAtCallTime) {
    // Changing metadata on the record does not change the caller fields resolved from it.
    ASSERT_TRUE(registry_->update_record(id_of(2), [](ZezuzRecord& r) { r.metadata["k"] = "v"; }));
    EXPECT_EQ(resolve_caller(*registry_, "token-suspended"), (VerifiedCaller{id_of(2), std::nullopt, "org-b"}));
    EXPECT_EQ(resolve_caller(*registry_, ""), std::nullopt);
    // resolve_caller matches the token exactly. Trimming happens only in extract_token, and an
    // empty token resolves to nothing.
    EXPECT_EQ(resolve_caller(*registry_, "token-active "), std::nullopt);
}

TEST(VerifiedCallerTest, IdTextIsLowerCaseHyphenatedUuid) {
    VerifiedCaller caller;
    platform::Uuid key;
    // Bytes 0xa0 to 0xaf print as a0 through af, grouped as 4-2-2-2-6 bytes with hyphens between
    // the groups.
    for (std::size_t i = 0; i < 16; ++i) key.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    caller.zezuz_id = registry::ZezuzKey(key);
    EXPECT_EQ(caller.zezuz_id_str(), "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
}  // namespace vl::gateway::iam
