#include "gateway/src/anomaly/anomaly.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::anomaly {
namespace {

core::ZezuzId agent(std::uint8_t n) {
    core::ZezuzId id;
    id.bytes[0] = n;
    id.bytes[15] = 1;
    return id;
}

constexpr std::uint64_t kT0 = 1'700'000'000'000;

TEST(AnomalyTexts, NamesAndResponses) {
    const std::vector<std::tuple<AnomalyType, std::string, AnomalyAction>> table{
        {AnomalyType::BehaviorSpike, "BehaviorSpike", AnomalyAction::Pause},
        {AnomalyType::UnknownExternalConnection, "UnknownExternalConnection", AnomalyAction::Block},
        {AnomalyType::CredentialLeakAttempt, "CredentialLeakAttempt", AnomalyAction::Alert},
        {AnomalyType::ChildProcessExecution, "ChildProcessExecution", AnomalyAction::Block},
        {AnomalyType::DataExfiltrationAttempt, "DataExfiltrationAttempt", AnomalyAction::Block},
        {AnomalyType::LoopRunaway, "LoopRunaway", AnomalyAction::Pause},
    };
    for (const auto& [type, name, response] : table) {
        EXPECT_EQ(to_string(type), name);
        EXPECT_EQ(response_for(type), response) << name;
    }
    EXPECT_EQ(to_string(AnomalyAction::Pause), "pause");
    EXPECT_EQ(to_string(AnomalyAction::Block), "block");
    EXPECT_EQ(to_string(AnomalyAction::Alert), "alert");
}

TEST(ToolCallHash, FirstEightDigestBytesLittleEndian) {
    const auto digest = platform::sha256(std::string_view("search:{\"q\":1}"));
    std::uint64_t expected = 0;
    for (int i = 7; i >= 0; --i) expected = (expected << 8) | digest[static_cast<std::size_t>(i)];
    EXPECT_EQ(tool_call_hash("search", "{\"q\":1}"), expected);
    EXPECT_NE(tool_call_hash("search", "{\"q\":1}"), tool_call_hash("search", "{\"q\":2}"));
}

TEST(Baseline, MeanAndDeviation) {
    ZezuzBaseline b(3'600'000);
    EXPECT_EQ(b.action_mean_stddev(), std::make_pair(0.0, 0.0));
    b.record_action(kT0);
    b.record_action(kT0 + 11);
    EXPECT_EQ(b.action_mean_stddev(), std::make_pair(2.0, 0.0));  // span below 12
    EXPECT_EQ(b.latest_bucket_count(), 2u);

    ZezuzBaseline even(3'600'000);
    for (int i = 0; i < 12; ++i) even.record_action(kT0 + static_cast<std::uint64_t>(i) * 10);
    // span 110, width 9: buckets by (t - first) / 9 with the last clamped into bucket 11.
    const auto [mean, dev] = even.action_mean_stddev();
    EXPECT_DOUBLE_EQ(mean, 1.0);
    EXPECT_GT(dev, 0.0);
}

TEST(Baseline, WindowPruningResetsCountsWhenHistoryEmpties) {
    ZezuzBaseline b(1000);
    b.record_tool_call(1, kT0);
    b.credential_findings = 4;
    b.record_action(kT0 + 500);
    EXPECT_EQ(b.timestamps.size(), 2u);
    EXPECT_EQ(b.tool_call_counts.count(1), 1u);
    b.record_action(kT0 + 1200);  // drops kT0 only
    EXPECT_EQ(b.timestamps.size(), 2u);
    EXPECT_EQ(b.credential_findings, 4u);
    b.record_action(kT0 + 5000);  // everything earlier is older than the window
    EXPECT_EQ(b.timestamps.size(), 1u);
    EXPECT_TRUE(b.tool_call_counts.empty());
    EXPECT_EQ(b.credential_findings, 0u);
}

TEST(Detector, LoopRunawayAtThreshold) {
    AnomalyDetector d;
    const auto a = agent(1);
    for (int i = 1; i <= 50; ++i) {
        d.record_action(a, kT0);
        d.record_tool_call(a, "search", "{}", kT0);
        auto event = d.check_loop_runaway(a, "search", "{}");
        if (i < 50) {
            EXPECT_FALSE(event) << i;
        } else {
            ASSERT_TRUE(event);
            EXPECT_EQ(event->anomaly_type, AnomalyType::LoopRunaway);
            EXPECT_EQ(event->response, AnomalyAction::Pause);
            EXPECT_EQ(event->description, "Tool 'search' called 50 times (threshold: 50)");
        }
    }
    EXPECT_FALSE(d.check_loop_runaway(a, "search", "{ }"));  // one byte differs: counted apart
    // detect finds the loop first, hiding the credential anomaly.
    d.add_credential_findings(a, 5);
    auto event = d.detect(a, core::ToolCall{"search", "{}"}, false, {});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->anomaly_type, AnomalyType::LoopRunaway);
}

TEST(Detector, CredentialLeakAtThreshold) {
    AnomalyDetector d;
    const auto a = agent(2);
    d.record_action(a, kT0);
    d.add_credential_findings(a, 2);
    EXPECT_FALSE(d.detect(a, core::FileOp{"/x", core::FileOpKind::Read}, false, {}));
    d.add_credential_findings(a, 1);
    auto event = d.detect(a, core::FileOp{"/x", core::FileOpKind::Read}, false, {});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->anomaly_type, AnomalyType::CredentialLeakAttempt);
    EXPECT_EQ(event->response, AnomalyAction::Alert);
    EXPECT_EQ(event->description, "Credential findings count 3 exceeds threshold 3");
}

TEST(Detector, UnknownConnectionUsesTheEgressRule) {
    AnomalyDetector d;
    const auto a = agent(3);
    const std::vector<std::string> list{"api.example.test", "*.corp.test"};
    struct Case {
        std::string url;
        std::optional<std::string> reported_host;
    };
    const std::vector<Case> cases{
        {"https://api.example.test:443/v1", std::nullopt},
        {"https://API.Example.Test:443/v1", std::nullopt},  // letter case does not matter
        {"https://db.corp.test:5432", std::nullopt},        // wildcard entry
        {"https://corp.test:443", "corp.test"},             // a wildcard never matches its bare suffix
        {"https://evil.test:443/x", "evil.test"},
        {"https://api.example.test@evil.test/", "evil.test"},  // user-info is not the host
        {"://h:0", "h"},                                       // no host the parser accepts
        {"h:", "h:"},
    };
    for (const auto& c : cases) {
        auto event = d.check_unknown_connection(a, c.url, list);
        if (!c.reported_host) {
            EXPECT_FALSE(event) << c.url;
            continue;
        }
        ASSERT_TRUE(event) << c.url;
        EXPECT_EQ(event->anomaly_type, AnomalyType::UnknownExternalConnection);
        EXPECT_EQ(event->response, AnomalyAction::Block);
        EXPECT_EQ(event->description, "Connection to host '" + *c.reported_host + "' not in network allowlist");
    }
    EXPECT_FALSE(d.check_unknown_connection(a, "https://evil.test", {}));
}

TEST(Detector, NetworkExfiltrationAndChildProcess) {
    AnomalyDetector d;
    const auto a = agent(4);
    // Empty allow-list: no unknown-connection event, but sensitive data going out is exfiltration.
    auto event = d.detect(a, core::NetworkCall{"https://x.test:443", "CONNECT"}, true, {});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->anomaly_type, AnomalyType::DataExfiltrationAttempt);
    EXPECT_EQ(event->response, AnomalyAction::Block);
    EXPECT_EQ(event->description, "PII detected in payload destined for external host: https://x.test:443");
    EXPECT_FALSE(d.detect(a, core::NetworkCall{"https://x.test:443", "CONNECT"}, false, {}));

    event = d.detect(a, core::ProcessExec{"rm -rf /"}, false, {});
    ASSERT_TRUE(event);
    EXPECT_EQ(event->anomaly_type, AnomalyType::ChildProcessExecution);
    EXPECT_EQ(event->response, AnomalyAction::Block);
    EXPECT_EQ(event->description, "Unauthorized child process execution: rm -rf /");
}

TEST(Detector, BehaviorSpike) {
    AnomalyDetector d;
    const auto a = agent(5);
    // First action recorded twice at one time: no spike.
    d.record_action(a, kT0);
    d.record_tool_call(a, "t", "{}", kT0);
    EXPECT_FALSE(d.check_behavior_spike(a));
    // One action per second for eleven buckets, then a burst in the last one.
    for (int i = 1; i <= 110; ++i) d.record_action(a, kT0 + static_cast<std::uint64_t>(i) * 1000);
    for (int i = 0; i < 40; ++i) d.record_action(a, kT0 + 120'000);
    auto event = d.check_behavior_spike(a);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->anomaly_type, AnomalyType::BehaviorSpike);
    EXPECT_EQ(event->response, AnomalyAction::Pause);
    const auto b = *d.baseline(a);
    const auto [mean, dev] = b.action_mean_stddev();
    EXPECT_EQ(event->description, fmt::format("Latest bucket count {} exceeds threshold {:.1f} (mean={:.1f}, "
                                              "stddev={:.1f})",
                                              b.latest_bucket_count(), mean + 3.0 * dev, mean, dev));
    EXPECT_TRUE(event->description.starts_with("Latest bucket count 4"));
}

TEST(Detector, BoundedMemory) {
    AnomalyConfig config;
    config.limits = {.max_agents = 32, .max_timestamps = 8, .max_tool_calls = 4};
    AnomalyDetector d(config);
    for (int i = 0; i < 1000; ++i) {
        core::ZezuzId id;
        id.bytes[0] = static_cast<std::uint8_t>(i);
        id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
        d.record_action(id, kT0);
    }
    EXPECT_LE(d.size(), 32u);

    const auto a = agent(9);
    for (int i = 0; i < 100; ++i)
        d.record_tool_call(a, "t", std::to_string(i % 10), kT0 + static_cast<std::uint64_t>(i));
    for (int i = 0; i < 60; ++i) d.record_tool_call(a, "loop", "{}", kT0 + 100);
    const auto b = *d.baseline(a);
    EXPECT_EQ(b.timestamps.size(), 8u);
    EXPECT_EQ(b.timestamps.back(), kT0 + 100);
    EXPECT_LE(b.tool_call_counts.size(), 4u);
    // The repeated call survives eviction of the rarely repeated ones and is still found.
    EXPECT_TRUE(d.check_loop_runaway(a, "loop", "{}"));
    // The most recently recorded agent survives a flood of new ones.
    for (int i = 0; i < 1000; ++i) {
        core::ZezuzId id;
        id.bytes[0] = static_cast<std::uint8_t>(i);
        id.bytes[2] = 7;
        d.record_action(id, kT0);
        if (i % 8 == 0) d.record_action(a, kT0 + 200);
    }
    EXPECT_TRUE(d.baseline(a));
}

// The decision path's one-lock road must answer and record exactly as the separate steps it replaced, call for
// call: the same event (kind and text) or none, and the same baseline afterwards.
TEST(Detector, ObserveMatchesTheSeparateSteps) {
    AnomalyConfig config;
    config.loop_threshold = 5;
    config.limits = {.max_agents = 8, .max_timestamps = 64, .max_tool_calls = 3};
    AnomalyDetector stepwise(config);
    AnomalyDetector observed(config);
    const std::vector<std::string> allowlist{"*.example.test"};
    struct Call {
        core::GovernanceAction action;
        std::uint32_t findings;
        std::uint64_t at;  // ms after kT0
    };
    std::vector<Call> calls;
    // Repeats that cross the loop threshold, among other calls that crowd the three-call table.
    for (int i = 0; i < 12; ++i) {
        calls.push_back({core::ToolCall{"search", "{}"}, 0, static_cast<std::uint64_t>(i)});
        calls.push_back({core::ToolCall{"t", std::to_string(i % 4)}, 0, static_cast<std::uint64_t>(i)});
    }
    calls.push_back({core::NetworkCall{"https://api.example.test/x", "GET"}, 0, 20});
    calls.push_back({core::NetworkCall{"https://api.example.test/x", "GET"}, 2, 21});  // exfiltration
    calls.push_back({core::NetworkCall{"https://elsewhere.test/", "GET"}, 0, 22});     // unknown host
    calls.push_back({core::ProcessExec{"ls"}, 0, 23});
    calls.push_back({core::FileOp{"/x", core::FileOpKind::Read}, 1, 24});  // findings reach the threshold
    // A quiet spell, then a burst in the last bucket; then past the window, where everything is forgotten.
    for (int i = 0; i < 110; ++i) {
        calls.push_back({core::FileOp{"/x", core::FileOpKind::Read}, 0, 1000 + static_cast<std::uint64_t>(i) * 1000});
    }
    for (int i = 0; i < 40; ++i) calls.push_back({core::FileOp{"/x", core::FileOpKind::Read}, 0, 121'000});
    calls.push_back({core::ToolCall{"search", "{}"}, 0, 121'000 + 7'200'000});

    const auto a = agent(3);
    std::set<AnomalyType> seen;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i];
        const std::uint64_t now = kT0 + c.at;
        stepwise.record_action(a, now);
        if (const auto* call = std::get_if<core::ToolCall>(&c.action)) {
            stepwise.record_tool_call(a, call->tool_name, call->args_json, now);
        }
        stepwise.add_credential_findings(a, c.findings);
        const auto expected = stepwise.detect(a, c.action, c.findings > 0, allowlist);
        const auto got = observed.observe(a, c.action, c.findings, allowlist, now);
        ASSERT_EQ(got.has_value(), expected.has_value()) << "call " << i;
        if (expected) {
            seen.insert(expected->anomaly_type);
            EXPECT_EQ(got->anomaly_type, expected->anomaly_type) << "call " << i;
            EXPECT_EQ(got->description, expected->description) << "call " << i;
        }
        const auto want = *stepwise.baseline(a);
        const auto have = *observed.baseline(a);
        ASSERT_EQ(have.tool_call_counts.counts(), want.tool_call_counts.counts()) << "call " << i;
        ASSERT_EQ(have.credential_findings, want.credential_findings) << "call " << i;
        ASSERT_EQ(have.timestamps.size(), want.timestamps.size()) << "call " << i;
    }
    EXPECT_EQ(seen.size(), 6u) << "the calls should raise every kind of anomaly";
}

// A call taken back (its decision was not written) leaves the detector as if it had not been made: two detectors
// fed the same calls, one of them also given each call once more and taken back first, answer and record alike,
// call for call, through evictions of times, of tool calls and of agents, window pruning and findings.
TEST(Detector, RolledBackCallsChangeNothing) {
    AnomalyConfig config;
    config.loop_threshold = 5;
    config.window_secs = 60;
    // One agent per shard (16 shards): agents 3 and 19 share one and evict each other.
    config.limits = {.max_agents = 16, .max_timestamps = 6, .max_tool_calls = 2};
    AnomalyDetector plain(config);
    AnomalyDetector retried(config);
    const std::vector<std::string> allowlist{"*.example.test"};
    struct Call {
        std::uint8_t who;
        core::GovernanceAction action;
        std::uint32_t findings;
        std::uint64_t at;  // ms after kT0
    };
    std::vector<Call> calls;
    for (int i = 0; i < 10; ++i) {
        const auto at = static_cast<std::uint64_t>(i) * 10;
        calls.push_back({3, core::ToolCall{"search", "{}"}, 0, at});
        calls.push_back({3, core::ToolCall{"t", std::to_string(i % 3)}, 1, at + 1});
        calls.push_back({4, core::FileOp{"/x", core::FileOpKind::Read}, 0, at + 2});
    }
    calls.push_back({19, core::ToolCall{"search", "{}"}, 0, 200});  // evicts agent 3
    calls.push_back({3, core::ToolCall{"search", "{}"}, 2, 210});   // and back
    calls.push_back({3, core::NetworkCall{"https://elsewhere.test/", "GET"}, 0, 220});
    calls.push_back({3, core::ToolCall{"search", "{}"}, 0, 120'000});  // past the window: all forgotten
    calls.push_back({4, core::FileOp{"/x", core::FileOpKind::Read}, 0, 120'001});

    const auto same = [](const std::optional<ZezuzBaseline>& a, const std::optional<ZezuzBaseline>& b) {
        if (a.has_value() != b.has_value()) return false;
        if (!a) return true;
        if (a->timestamps.size() != b->timestamps.size()) return false;
        for (std::size_t i = 0; i < a->timestamps.size(); ++i) {
            if (a->timestamps[i] != b->timestamps[i]) return false;
        }
        return a->tool_call_counts.counts() == b->tool_call_counts.counts() &&
               a->credential_findings == b->credential_findings;
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i));
        const auto& c = calls[i];
        const auto who = agent(c.who);
        const std::uint64_t now = kT0 + c.at;
        ObservedCall refused;
        (void)retried.observe(who, c.action, c.findings, allowlist, now, &refused);
        retried.rollback(refused);
        ASSERT_EQ(retried.size(), plain.size());
        // Times the refused call pruned as out of the window stay pruned (the next call prunes them anyway).
        if (c.at < config.window_secs * 1000) {
            for (const std::uint8_t n : {3, 4, 19}) {
                ASSERT_TRUE(same(retried.baseline(agent(n)), plain.baseline(agent(n)))) << int(n);
            }
        }

        const auto expected = plain.observe(who, c.action, c.findings, allowlist, now);
        const auto got = retried.observe(who, c.action, c.findings, allowlist, now);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (expected) {
            EXPECT_EQ(got->description, expected->description);
        }
        for (const std::uint8_t n : {3, 4, 19}) {
            ASSERT_TRUE(same(retried.baseline(agent(n)), plain.baseline(agent(n)))) << int(n);
        }
    }
}

// A full table forgets the least repeated call, and among calls repeated equally the earliest admitted.
TEST(ToolCallCounts, EvictsTheLeastRepeatedThenTheOldest) {
    ToolCallCounts counts;
    for (const std::uint64_t h : {1, 2, 2, 3, 3}) counts.record(h, 3);
    counts.record(4, 3);  // 1 goes: the only call made once
    EXPECT_EQ(counts.counts(), (std::unordered_map<std::uint64_t, std::uint32_t>{{2, 2}, {3, 2}, {4, 1}}));
    counts.record(4, 3);
    counts.record(5, 3);  // 2, 3 and 4 all twice: 2 was admitted first
    EXPECT_EQ(counts.counts(), (std::unordered_map<std::uint64_t, std::uint32_t>{{3, 2}, {4, 2}, {5, 1}}));
    counts.record(6, 3);  // the newcomer 5 is the least repeated
    EXPECT_EQ(counts.count(5), 0u);
    EXPECT_EQ(counts.count(6), 1u);
    counts.clear();
    EXPECT_TRUE(counts.empty());
    counts.record(7, 0);  // no room at all still keeps the call being counted
    EXPECT_EQ(counts.count(7), 1u);
}

TEST(Detector, ConcurrentRecordsAndChecks) {
    AnomalyDetector d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const auto a = agent(static_cast<std::uint8_t>(i % 4));
                d.record_action(a, kT0 + static_cast<std::uint64_t>(i));
                d.record_tool_call(a, "t", std::to_string(t), kT0 + static_cast<std::uint64_t>(i));
                d.add_credential_findings(a, 1);
                (void)d.detect(a, core::ToolCall{"t", "x"}, false, {});
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(d.size(), 4u);

    // The decision path's single hold of the lock, from every thread on one agent: no update is lost.
    AnomalyDetector busy;
    const auto one = agent(9);
    threads.clear();
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                (void)busy.observe(one, core::ToolCall{"t", "x"}, 1, {}, kT0 + static_cast<std::uint64_t>(i));
            }
        });
    }
    for (auto& th : threads) th.join();
    const auto baseline = busy.baseline(one);
    ASSERT_TRUE(baseline.has_value());
    EXPECT_EQ(baseline->credential_findings, 8u * 2000u);
    EXPECT_EQ(baseline->tool_call_counts.count(tool_call_hash("t", "x")), 8u * 2000u);
}

TEST(Responder, LogsOneWarnLinePerResponse) {
    const std::vector<std::pair<AnomalyAction, std::string>> table{
        {AnomalyAction::Pause, "Anomaly detected: auto-pausing agent"},
        {AnomalyAction::Block, "Anomaly detected: blocking action"},
        {AnomalyAction::Alert, "Anomaly detected: alert emitted"},
    };
    for (const auto& [action, message] : table) {
        platform::log::CaptureForTest capture;
        AnomalyEvent event{
            "Tool 'x' called 50 times (threshold: 50)", core::ZezuzId{}, {}, action, AnomalyType::LoopRunaway};
        EXPECT_EQ(AnomalyResponder::respond(event), action);
        const auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, platform::log::Level::warn);
        EXPECT_EQ(entries[0].line, message + " anomaly_type=LoopRunaway response=" + std::string(to_string(action)) +
                                       " zezuz_id=\"[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\""
                                       " description=\"Tool 'x' called 50 times (threshold: 50)\"");
    }
}

TEST(Responder, KeepsTheFirstLineOfEachKindPerAgentThenOneASecond) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::log::LineLimiter lines({16, std::chrono::seconds(1)}, clock);
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    auto event = [](std::uint8_t who, AnomalyType type) {
        return AnomalyEvent{"d", agent(who), {}, response_for(type), type};
    };
    // One agent looping on every call: one line, however many calls.
    for (int n = 0; n < 100; ++n) AnomalyResponder::respond(event(1, AnomalyType::LoopRunaway), lines);
    // Another agent, and another kind of the same agent (same response, same message), keep their first lines.
    AnomalyResponder::respond(event(2, AnomalyType::LoopRunaway), lines);
    AnomalyResponder::respond(event(1, AnomalyType::BehaviorSpike), lines);
    ASSERT_EQ(capture.lines().size(), 3u);
    EXPECT_NE(capture.lines()[1].find("anomaly_type=LoopRunaway"), std::string::npos);
    EXPECT_NE(capture.lines()[2].find("anomaly_type=BehaviorSpike"), std::string::npos);

    clock->advance(std::chrono::seconds(1));
    EXPECT_EQ(AnomalyResponder::respond(event(1, AnomalyType::LoopRunaway), lines), AnomalyAction::Pause);
    ASSERT_EQ(capture.lines().size(), 4u);
    EXPECT_TRUE(capture.lines()[3].starts_with("Anomaly detected: auto-pausing agent anomaly_type=LoopRunaway"));
    EXPECT_TRUE(capture.lines()[3].ends_with(" suppressed=99")) << capture.lines()[3];
}

}  // namespace
}  // namespace vl::gateway::anomaly
