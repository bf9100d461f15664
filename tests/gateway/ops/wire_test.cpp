// The bus configuration, subjects, the wire envelope, forwarding, health and error texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/src/ops/wire.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "tests/support/scoped_env.h"

namespace vl::gateway::ops {
namespace {

using Recv = platform::BroadcastRecv<OpControlEnvelope>;
using vl::testing::ScopedEnv;

constexpr const char* kRefusal =
    "refusing to activate op-control NATS bus: VL_OPCONTROL_NATS_REQUIRE_AUTH is set but the bus is not authenticated "
    "AND TLS-encrypted. Set VL_OPCONTROL_NATS_CREDS (or VL_OPCONTROL_NATS_NKEY) AND VL_OPCONTROL_NATS_TLS, or unset "
    "VL_OPCONTROL_NATS_REQUIRE_AUTH to run insecure (dev only). The cross-process op-control kill switch is DISABLED "
    "until this is resolved (VLMOR-3991).";
constexpr const char* kInsecure =
    "op-control NATS bus is UNAUTHENTICATED and/or PLAINTEXT — this is a fleet kill switch: anyone able to reach the "
    "bus can Terminate/Pause runtimes fleet-wide. Set VL_OPCONTROL_NATS_CREDS (or VL_OPCONTROL_NATS_NKEY) AND "
    "VL_OPCONTROL_NATS_TLS in production, or set VL_OPCONTROL_NATS_REQUIRE_AUTH=1 to refuse an insecure bus "
    "(VLMOR-3889/VLMOR-3991).";

std::vector<OpControlEnvelope> drain(OpControlReceiver& rx) {
    std::vector<OpControlEnvelope> out;
    for (auto r = rx.try_recv(); r.status == Recv::Value; r = rx.try_recv()) out.push_back(r.value);
    return out;
}

struct EnvCase {
    const char* name;
    std::optional<std::string> url, creds, nkey, tls, require_auth;
    bool present;
    const char* logged;  // message expected in the log, or nullptr for none
    int level;           // 0 none, 1 warn, 2 error
};

TEST(OpControlNatsConfig, FromEnvAppliesTheAuthenticationPolicy) {
    const std::string url = "nats://bus:4222";
    const EnvCase cases[] = {
        {"unset url", std::nullopt, "/c", "SU", "1", "1", false, nullptr, 0},
        {"empty url", "", "/c", "SU", "1", "1", false, nullptr, 0},
        {"invalid utf8 url", "nats://\xFF", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, nullptr, 0},
        {"secure creds", url, "/etc/vl/op.creds", std::nullopt, " Yes ", "1", true, nullptr, 0},
        {"secure nkey", url, std::nullopt, "SUABC", "ON", "true", true, nullptr, 0},
        {"creds and nkey unset with tls refused", url, std::nullopt, std::nullopt, "1", "1", false, kRefusal, 2},
        {"creds without tls refused", url, "/c", std::nullopt, "0", "yes", false, kRefusal, 2},
        {"tls disabled is off, refused", url, "/c", std::nullopt, "disabled", "1", false, kRefusal, 2},
        {"insecure accepted with warning", url, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, kInsecure,
         1},
        {"require auth enabled refuses an insecure bus", url, std::nullopt, std::nullopt, "1", "enabled", false,
         kRefusal, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"VL_OPCONTROL_NATS_URL", c.url},
                       {"VL_OPCONTROL_NATS_CREDS", c.creds},
                       {"VL_OPCONTROL_NATS_NKEY", c.nkey},
                       {"VL_OPCONTROL_NATS_TLS", c.tls},
                       {"VL_OPCONTROL_NATS_REQUIRE_AUTH", c.require_auth}});
        platform::log::CaptureForTest capture;
        auto read = OpControlNatsConfig::from_env();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->has_value(), c.present);
        const auto entries = capture.entries();
        if (c.logged == nullptr) {
            EXPECT_TRUE(entries.empty());
            continue;
        }
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, c.level == 2 ? platform::log::Level::error : platform::log::Level::warn);
        EXPECT_EQ(entries[0].line.rfind(c.logged, 0), 0u) << entries[0].line;
        EXPECT_NE(entries[0].line.find("url=nats://bus:4222"), std::string::npos) << entries[0].line;
    }
}

TEST(OpControlNatsConfig, FromEnvKeepsValuesAsRead) {
    ScopedEnv env({{"VL_OPCONTROL_NATS_URL", " nats://bus:4222 "},
                   {"VL_OPCONTROL_NATS_CREDS", " /c.creds"},
                   {"VL_OPCONTROL_NATS_NKEY", "SUKEY "},
                   {"VL_OPCONTROL_NATS_TLS", "true"},
                   {"VL_OPCONTROL_NATS_REQUIRE_AUTH", std::nullopt}});
    auto read = OpControlNatsConfig::from_env();
    ASSERT_TRUE(read && *read);
    const auto& config = *read;
    EXPECT_EQ(config->url, " nats://bus:4222 ");
    EXPECT_EQ(config->creds_path, " /c.creds");
    EXPECT_EQ(config->nkey_seed, "SUKEY ");
    EXPECT_TRUE(config->require_tls);
}

// VL_OPCONTROL_NATS_REQUIRE_AUTH takes the words of the gateway's other switches, in any case and with blanks
// around them: an on word refuses an insecure bus and lets a secure one through, an off word (or nothing) accepts the
// insecure bus with its warning, and any other value stops the start with an error naming the variable.
TEST(OpControlNatsConfig, RequireAuthTakesEverySwitchWordAndRefusesOthers) {
    enum Outcome { Enforced, NotEnforced, Refused };
    struct Case {
        std::optional<std::string> value;
        Outcome outcome;
    };
    const Case cases[] = {
        {"1", Enforced},          {"true", Enforced},        {"TRUE", Enforced},       {" yes ", Enforced},
        {"on", Enforced},         {"On", Enforced},          {"enabled", Enforced},    {"Enabled", Enforced},
        {"required", Enforced},   {"REQUIRED\t", Enforced},  {"0", NotEnforced},       {"false", NotEnforced},
        {"No", NotEnforced},      {"off", NotEnforced},      {"disabled", NotEnforced}, {" DISABLED ", NotEnforced},
        {"", Refused},            {std::nullopt, NotEnforced}, {"y", Refused},         {"2", Refused},
        {"enable", Refused},      {"require", Refused},      {"yes please", Refused},  {"tru e", Refused},
        {"\xFF", Refused},        {"\u00A0yes", Refused},    {"  ", Refused},
    };
    for (const auto& c : cases) {
        const std::string shown = c.value ? "'" + *c.value + "'" : "unset";
        SCOPED_TRACE(shown);
        for (const bool secure : {false, true}) {
            ScopedEnv env({{"VL_OPCONTROL_NATS_URL", "nats://bus:4222"},
                           {"VL_OPCONTROL_NATS_CREDS", secure ? std::optional<std::string>("/c.creds") : std::nullopt},
                           {"VL_OPCONTROL_NATS_NKEY", std::nullopt},
                           {"VL_OPCONTROL_NATS_TLS", secure ? std::optional<std::string>("1") : std::nullopt},
                           {"VL_OPCONTROL_NATS_REQUIRE_AUTH", c.value}});
            platform::log::CaptureForTest capture;
            auto read = OpControlNatsConfig::from_env();
            if (c.outcome == Refused) {
                ASSERT_FALSE(read);
                EXPECT_EQ(read.error().rfind("invalid VL_OPCONTROL_NATS_REQUIRE_AUTH value ", 0), 0u) << read.error();
                EXPECT_NE(read.error().find("(expected 1, true, yes, on, enabled, required, or 0, false, no, off, "
                                            "disabled)"),
                          std::string::npos)
                    << read.error();
                continue;
            }
            ASSERT_TRUE(read) << read.error();
            const auto lines = capture.lines();
            if (secure) {
                EXPECT_TRUE(read->has_value());
                EXPECT_TRUE(lines.empty());
            } else if (c.outcome == Enforced) {
                EXPECT_FALSE(read->has_value());
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].rfind(kRefusal, 0), 0u) << lines[0];
            } else {
                EXPECT_TRUE(read->has_value());
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].rfind(kInsecure, 0), 0u) << lines[0];
            }
        }
    }
    // Without a bus nothing reads the switch.
    ScopedEnv env({{"VL_OPCONTROL_NATS_URL", std::nullopt}, {"VL_OPCONTROL_NATS_REQUIRE_AUTH", "maybe"}});
    auto read = OpControlNatsConfig::from_env();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
}

// TLS is the other half of a secure bus: a word read as off would leave the bus plaintext with only the
// insecure warning, so it takes the same words as the guard and refuses the rest.
TEST(OpControlNatsConfig, TlsTakesEverySwitchWordAndRefusesOthers) {
    enum Outcome { Tls, Plain, Refused };
    struct Case {
        std::optional<std::string> value;
        Outcome outcome;
    };
    const Case cases[] = {
        {"1", Tls},          {"ON", Tls},        {" Yes ", Tls},     {"true", Tls},          {"enabled", Tls},
        {"Required", Tls},   {"0", Plain},       {"off", Plain},     {"No", Plain},          {"DISABLED", Plain},
        {"", Refused},       {std::nullopt, Plain}, {"y", Refused},  {"enable", Refused},    {"tls", Refused},
        {"yes please", Refused}, {"\xFF", Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? "'" + *c.value + "'" : "unset");
        ScopedEnv env({{"VL_OPCONTROL_NATS_URL", "nats://bus:4222"},
                       {"VL_OPCONTROL_NATS_CREDS", "/c.creds"},
                       {"VL_OPCONTROL_NATS_NKEY", std::nullopt},
                       {"VL_OPCONTROL_NATS_TLS", c.value},
                       {"VL_OPCONTROL_NATS_REQUIRE_AUTH", std::nullopt}});
        platform::log::CaptureForTest capture;
        auto read = OpControlNatsConfig::from_env();
        if (c.outcome == Refused) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().rfind("invalid VL_OPCONTROL_NATS_TLS value ", 0), 0u) << read.error();
            continue;
        }
        ASSERT_TRUE(read) << read.error();
        ASSERT_TRUE(read->has_value());
        EXPECT_EQ((*read)->require_tls, c.outcome == Tls);
        // Credentials with TLS make a secure bus; without TLS the insecure warning is the one line.
        const auto lines = capture.lines();
        if (c.outcome == Tls) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind(kInsecure, 0), 0u) << lines[0];
        }
    }
}

// A credential of the bus set but empty, or not UTF-8, is a secret that did not mount: read as none, the bus would run
// unauthenticated (or the guard refuse it and the gateway serve on without op-control), so the start is refused,
// naming the variable. Unset, it is none, as before.
TEST(OpControlNatsConfig, ACredentialSetButEmptyOrNotUtf8IsRefused) {
    struct Case {
        const char* variable;
        std::string value;
        std::string error;
    };
    const Case cases[] = {
        {"VL_OPCONTROL_NATS_CREDS", "",
         "VL_OPCONTROL_NATS_CREDS is set but empty (a credential that did not mount?): set it to the credential, or "
         "unset it"},
        {"VL_OPCONTROL_NATS_NKEY", "",
         "VL_OPCONTROL_NATS_NKEY is set but empty (a credential that did not mount?): set it to the credential, or "
         "unset it"},
        {"VL_OPCONTROL_NATS_CREDS", "/etc/\xFF.creds", "VL_OPCONTROL_NATS_CREDS is set but not valid UTF-8"},
        {"VL_OPCONTROL_NATS_NKEY", "SU\xC3", "VL_OPCONTROL_NATS_NKEY is set but not valid UTF-8"},
    };
    for (const auto& c : cases) {
        for (const char* require_auth : {"1", "0"}) {
            SCOPED_TRACE(std::string(c.variable) + " with REQUIRE_AUTH=" + require_auth);
            ScopedEnv env({{"VL_OPCONTROL_NATS_URL", "nats://bus:4222"},
                           {"VL_OPCONTROL_NATS_CREDS", std::nullopt},
                           {"VL_OPCONTROL_NATS_NKEY", std::nullopt},
                           {"VL_OPCONTROL_NATS_TLS", "1"},
                           {"VL_OPCONTROL_NATS_REQUIRE_AUTH", require_auth}});
            ScopedEnv value({{c.variable, c.value}});
            auto read = OpControlNatsConfig::from_env();
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }
}

TEST(OpControlNatsConfig, LoggedUrlHidesUserInfoAndQuery) {
    ScopedEnv env({{"VL_OPCONTROL_NATS_URL", "nats://ops:s3cret@bus:4222/?token=t0ken"},
                   {"VL_OPCONTROL_NATS_CREDS", std::nullopt},
                   {"VL_OPCONTROL_NATS_NKEY", std::nullopt},
                   {"VL_OPCONTROL_NATS_TLS", std::nullopt},
                   {"VL_OPCONTROL_NATS_REQUIRE_AUTH", "1"}});
    platform::log::CaptureForTest capture;
    auto read = OpControlNatsConfig::from_env();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("t0ken"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("bus:4222"), std::string::npos) << lines[0];
}

TEST(WireEnvelope, DecodesObjectsAndArrays) {
    const OpControlWireEnvelope expected{"o", "t", "a", "op-1", 3, false};
    const char* bodies[] = {
        R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"op-1","signal":3,"global":false})",
        R"( {"global":false,"signal":3,"op_id":"op-1","zezuz_id":"a","team_id":"t","org_id":"o","note":{"x":1,"x":2}} )",
        R"(["o","t","a","op-1",3,false])",
        "\n[\"o\", \"t\", \"a\", \"op-1\", 3, false]\t\n",
    };
    for (const char* body : bodies) {
        auto r = decode_wire_envelope(body);
        ASSERT_TRUE(r) << body << ": " << r.error();
        EXPECT_EQ(*r, expected) << body;
    }
    auto empty = decode_wire_envelope(
        R"({"org_id":"","team_id":"","zezuz_id":"","op_id":"","signal":-2147483648,"global":true})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (OpControlWireEnvelope{"", "", "", "", -2147483648, true}));
}

TEST(WireEnvelope, RefusesBodiesThatBreakTheRules) {
    struct Case {
        const char* body;
        const char* error_part;
    };
    const Case cases[] = {
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":1})", "missing field `global`"},
        {R"({"ORG_ID":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":1,"global":true})",
         "missing field `org_id`"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","op_id":"y","signal":1,"global":true})",
         "duplicate field `op_id`"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":"1","global":true})",
         "invalid type for field `signal`"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":1.5,"global":true})",
         "invalid type for field `signal`"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":2147483648,"global":true})",
         "invalid value for field `signal`"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":-2147483649,"global":true})",
         "invalid value for field `signal`"},
        {R"({"org_id":1,"team_id":"t","zezuz_id":"a","op_id":"x","signal":1,"global":true})",
         "invalid type for field `org_id`"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":1,"global":1})",
         "invalid type for field `global`"},
        {R"(["o","t","a","x",1])", "expected struct OpControlWireEnvelope"},
        {R"(["o","t","a","x",1,true,7])", "expected struct OpControlWireEnvelope"},
        {R"("text")", "expected struct OpControlWireEnvelope"},
        {"42", "expected struct OpControlWireEnvelope"},
        {"not json", "parse error"},
        {"", "parse error"},
        {R"(["o","t","a","x",1,true] [])", "parse error"},
        {R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":1,"global":true} x)", "parse error"},
        {"{\"org_id\":\"\xFF\",\"team_id\":\"t\",\"zezuz_id\":\"a\",\"op_id\":\"x\",\"signal\":1,\"global\":true}",
         "parse error"},
    };
    for (const auto& c : cases) {
        auto r = decode_wire_envelope(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.body << " -> " << r.error();
    }
}

TEST(Subjects, SanitisedTokensAndFallbacks) {
    struct Case {
        OpControlWireEnvelope envelope;
        const char* subject;
    };
    const Case cases[] = {
        {{"a.b", "t", "x-1", "op", 3, false}, "velmora.opcontrol.a_2Eb.x-1"},
        {{"", "t_1", "", "op", 3, false}, "velmora.opcontrol.t_5F1.unknown"},
        {{"", "", "Z", "op", 3, false}, "velmora.opcontrol.default.Z"},
        {{"o", "t", "a*b>c d", "op.with.dots", 3, false}, "velmora.opcontrol.o.a_2Ab_3Ec_20d"},
        {{"\xC3\xA9", "", "a", "op", 1, false}, "velmora.opcontrol._C3_A9.a"},
        {{"o", "t", "a", "op", 3, true}, "velmora.opcontrol.global"},
        {{"", "", "", "", 0, true}, "velmora.opcontrol.global"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(subject_for(c.envelope), c.subject);
        EXPECT_TRUE(subject_authorizes_envelope(c.subject, c.envelope)) << c.subject;
    }
    EXPECT_EQ(sanitize_subject_token(""), "");
    EXPECT_EQ(sanitize_subject_token("AZaz09-_.*> "), "AZaz09-_5F_2E_2A_3E_20");
}

TEST(Subjects, AuthorisationIsExactMatchOnly) {
    const OpControlWireEnvelope agent_a{"o", "t", "a", "op", 3, false};
    const OpControlWireEnvelope global{"o", "t", "a", "op", 3, true};
    EXPECT_FALSE(subject_authorizes_envelope("velmora.opcontrol.o.b", agent_a));  // another agent, same org
    EXPECT_FALSE(subject_authorizes_envelope("velmora.opcontrol.global", agent_a));
    EXPECT_FALSE(subject_authorizes_envelope("velmora.opcontrol.o.a", global));
    EXPECT_FALSE(subject_authorizes_envelope("velmora.opcontrol.o.a.x", agent_a));
    EXPECT_FALSE(subject_authorizes_envelope("velmora.opcontrol.O.a", agent_a));
    EXPECT_TRUE(subject_authorizes_envelope("velmora.opcontrol.o.a", agent_a));
}

// What a log line quotes of a bus message: well-formed UTF-8 as it is, other bytes as \xNN, at most kQuotedBytes of
// it, cut at a character boundary and followed by the whole length.
TEST(QuoteForLog, BoundsAndEscapes) {
    EXPECT_EQ(quote_for_log(""), "");
    EXPECT_EQ(quote_for_log("plain é"), "plain é");
    EXPECT_EQ(quote_for_log("a\xff" "b\xc3"), "a\\xffb\\xc3");
    const std::string at_limit(kQuotedBytes, 'x');
    EXPECT_EQ(quote_for_log(at_limit), at_limit);
    EXPECT_EQ(quote_for_log(at_limit + "y"), at_limit + "\u2026 (" + std::to_string(kQuotedBytes + 1) + " bytes)");
    // A character that would cross the limit is left out whole.
    const std::string before(kQuotedBytes - 1, 'x');
    EXPECT_EQ(quote_for_log(before + "é"), before + "\u2026 (" + std::to_string(kQuotedBytes + 1) + " bytes)");
    const std::string megabyte(1'000'000, '\xff');
    const std::string quoted = quote_for_log(megabyte);
    EXPECT_LE(quoted.size(), 4 * kQuotedBytes + 32);
    EXPECT_NE(quoted.find("(1000000 bytes)"), std::string::npos);
}

TEST(ForwardToBroadcast, PublishesKnownSignalsAndDropsTheRest) {
    auto publisher = std::make_shared<OpControlPublisher>();
    auto rx = publisher->subscribe();
    platform::log::CaptureForTest capture;
    // A bus publisher sends as many as it likes: the warning comes at most once a second, the rest counted.
    platform::log::LineLimiter limiter({.max_keys = 16, .interval = std::chrono::hours(1)});
    constexpr std::string_view kUnknown = "op-control bridge: dropping unspecified/unknown signal";
    for (std::int32_t signal : {0, 4, -1, 7}) {
        forward_to_broadcast(publisher, {"o", "t", "a", "op", signal, false}, limiter);
    }
    EXPECT_TRUE(drain(rx).empty());
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "op-control bridge: dropping unspecified/unknown signal signal=0");
    EXPECT_EQ(limiter.held_back(kUnknown), 3u);

    for (std::int32_t signal : {1, 2, 3}) forward_to_broadcast(publisher, {"o", "t", "a", "op", signal, false});
    forward_to_broadcast(publisher, {"o", "t", "a", "x", 2, true});
    EXPECT_EQ(drain(rx), (std::vector<OpControlEnvelope>{{"o", "t", "a", "op", 0, 1, false},
                                                         {"o", "t", "a", "op", 1, 2, false},
                                                         {"o", "t", "a", "op", 2, 3, false},
                                                         {"", "", "", "*", 3, 2, true}}));
}

TEST(BridgeHealth, SetStoresTheStateAndTheGauge) {
    OpControlBridgeHealth health;
    const OpControlBridgeHealth copy = health;
    EXPECT_EQ(health.state(), BridgeState::Starting);
    health.set(BridgeState::Up);
    EXPECT_EQ(copy.state(), BridgeState::Up);
    EXPECT_EQ(platform::metrics::gauge_value("vl_op_control_bridge_up"), 1.0);
    for (auto state : {BridgeState::Reconnecting, BridgeState::DeliveryDown}) {
        health.set(state);
        EXPECT_EQ(copy.state(), state);
        EXPECT_EQ(platform::metrics::gauge_value("vl_op_control_bridge_up"), 0.0);
        health.set(BridgeState::Up);
        EXPECT_EQ(platform::metrics::gauge_value("vl_op_control_bridge_up"), 1.0);
    }
}

TEST(OpControlNatsError, DisplayIsPrefixAndCause) {
    using Kind = OpControlNatsError::Kind;
    const std::pair<Kind, const char*> cases[] = {
        {Kind::ConnectFailed, "op-control NATS connect failed: boom"},
        {Kind::PublishFailed, "op-control NATS publish failed: boom"},
        {Kind::SubscribeFailed, "op-control NATS subscribe failed: boom"},
        {Kind::SerializeFailed, "op-control envelope serialization failed: boom"},
        {Kind::StreamSetupFailed, "op-control JetStream stream setup failed: boom"},
        {Kind::ConsumerFailed, "op-control JetStream consumer failed: boom"},
    };
    for (const auto& [kind, text] : cases) {
        const OpControlNatsError error{kind, "boom"};
        EXPECT_EQ(error.to_string(), text);
        EXPECT_EQ(error.is_delivery_failure(), kind == Kind::StreamSetupFailed || kind == Kind::ConsumerFailed);
    }
}

}  // namespace
}  // namespace vl::gateway::ops
