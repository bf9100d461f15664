// The op-control bridge against real nats-server instances: the shared fixture server for what tolerates
// other tests on the same stream, servers of their own for restarts, stream conflicts, authentication
// and TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gateway/src/ops/bridge.h"
#include "nats_support.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/runtime.h"
#include "platform/utf8.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::ops {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::NatsClient;
using testing::NatsServer;
using Recv = platform::BroadcastRecv<OpControlEnvelope>;
using Level = platform::log::Level;

constexpr const char* kDeliveryDownStart = "op-control JetStream bridge cannot establish its stream/consumer";
constexpr const char* kDropped = "op-control NATS bridge dropped; reconnecting after backoff";
constexpr const char* kStreamDeleted = "op-control stream was deleted";
constexpr const char* kWentBack = "op-control stream went back below the last message handled";
constexpr const char* kConsumerDeleted = "op-control consumer was deleted — the next session creates it again";

std::string unique(std::string_view prefix) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    return std::string(prefix) + std::to_string(rd()) + "-" + std::to_string(counter++);
}

std::string envelope_json(const OpControlWireEnvelope& e) {
    return R"({"org_id":")" + e.org_id + R"(","team_id":")" + e.team_id + R"(","zezuz_id":")" + e.zezuz_id +
           R"(","op_id":")" + e.op_id + R"(","signal":)" + std::to_string(e.signal) + R"(,"global":)" +
           (e.global ? "true" : "false") + "}";
}

OpControlNatsConfig plain(const std::string& url) {
    return OpControlNatsConfig{url, std::nullopt, std::nullopt, false};
}

/// A running bridge on a runtime of its own, with a subscriber of its publisher and a log capture.
class RunningBridge {
public:
    /// `forward_from`: when this "process" started (the stream messages stored earlier are not forwarded); the
    /// test process's own start when not given.
    explicit RunningBridge(OpControlNatsConfig config, std::chrono::nanoseconds unit = 1s,
                           std::optional<std::chrono::system_clock::time_point> forward_from = std::nullopt) {
        runtime_.start();
        BridgeOptions options{stop_, unit};
        if (forward_from) options.forward_from = *forward_from;
        auto [task, health] =
            spawn_bridge_with_health(runtime_.executor(), std::move(config), publisher_, std::move(options));
        task_.emplace(std::move(task));
        health_ = health;
    }
    ~RunningBridge() { shutdown(); }

    /// Cancels the stop token and waits for the task to end; true when it did.
    bool shutdown() {
        if (!task_) return true;
        stop_.cancel();
        const bool ended = eventually([&] { return task_->done.is_ready(); }, 30s);
        if (ended) task_.reset();
        return ended;
    }

    bool wait_up() {
        return eventually([&] { return health_.state() == BridgeState::Up; });
    }
    /// Envelopes received so far that satisfy `match` (others are dropped).
    std::vector<OpControlEnvelope> take(const std::function<bool(const OpControlEnvelope&)>& match) {
        for (auto r = rx_.try_recv(); r.status != Recv::Empty && r.status != Recv::Closed; r = rx_.try_recv()) {
            if (r.status == Recv::Value && match(r.value)) got_.push_back(r.value);
        }
        return got_;
    }
    std::vector<OpControlEnvelope> wait_for(std::size_t n, const std::function<bool(const OpControlEnvelope&)>& match,
                                            std::chrono::milliseconds limit = 20s) {
        eventually([&] { return take(match).size() >= n; }, limit);
        return take(match);
    }
    std::size_t log_count(std::string_view text) const {
        const auto lines = capture_.lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }
    std::vector<platform::log::CaptureForTest::Entry> entries() const { return capture_.entries(); }

    const OpControlBridgeHealth& health() const { return health_; }
    const std::shared_ptr<OpControlPublisher>& publisher() const { return publisher_; }

private:
    platform::log::CaptureForTest capture_{Level::debug};
    platform::Runtime runtime_{2};
    std::shared_ptr<OpControlPublisher> publisher_ = std::make_shared<OpControlPublisher>();
    OpControlReceiver rx_ = publisher_->subscribe();
    platform::CancellationToken stop_;
    std::optional<BridgeTask> task_;
    OpControlBridgeHealth health_;
    std::vector<OpControlEnvelope> got_;
};

/// The `backoff_secs` values of the log lines containing `message`, in order.
std::vector<int> backoffs(const RunningBridge& bridge, std::string_view message) {
    std::vector<int> out;
    static const std::regex field("backoff_secs=([0-9]+)");
    for (const auto& e : bridge.entries()) {
        std::smatch m;
        if (e.line.find(message) != std::string::npos && std::regex_search(e.line, m, field)) {
            out.push_back(std::stoi(m[1]));
        }
    }
    return out;
}

TEST(BridgeOnFixture, SetsUpTheStreamAndDeliversAHaltFromTheBus) {
    const std::string url = testing::fixture_url();
    RunningBridge bridge(plain(url));
    ASSERT_TRUE(bridge.wait_up());
    EXPECT_EQ(platform::metrics::gauge_value("vl_op_control_bridge_up"), 1.0);
    // The health turns Up just before the line is written.
    EXPECT_TRUE(eventually([&] {
        return bridge.log_count(
                   "op-control JetStream bridge subscribed stream=VL_OPCONTROL subject=velmora.opcontrol.>") == 1;
    }));

    NatsClient client(url);
    const auto stream = client.stream("VL_OPCONTROL");
    ASSERT_TRUE(stream.found);
    EXPECT_EQ(stream.subjects, std::vector<std::string>{"velmora.opcontrol.>"});
    EXPECT_EQ(stream.storage, js_FileStorage);
    EXPECT_EQ(stream.retention, js_LimitsPolicy);
    EXPECT_EQ(stream.discard, js_DiscardOld);
    EXPECT_EQ(stream.max_age, 600'000'000'000);
    EXPECT_EQ(stream.max_msgs, -1);
    EXPECT_EQ(stream.replicas, 1);

    // The session's consumer: ephemeral, explicit acks, what was stored since the process started.
    const auto consumers = client.consumers("VL_OPCONTROL");
    EXPECT_TRUE(std::any_of(consumers.begin(), consumers.end(), [](const auto& c) {
        return !c.durable && c.filter == "velmora.opcontrol.>" && c.deliver == js_DeliverByStartTime &&
               c.ack == js_AckExplicit;
    }));

    const std::string agent = unique("agent-");
    const OpControlWireEnvelope halt{"org.one", "team", agent, "trace:span", 3, false};
    client.publish(subject_for(halt), envelope_json(halt));
    const auto mine = [&](const OpControlEnvelope& e) { return e.zezuz_id == agent; };
    const auto got = bridge.wait_for(1, mine);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].org_id, "org.one");
    EXPECT_EQ(got[0].team_id, "team");
    EXPECT_EQ(got[0].op_id, "trace:span");
    EXPECT_EQ(got[0].signal, 3);
    EXPECT_FALSE(got[0].global);

    // A forged copy aimed at the same agent from another agent's subject never arrives.
    client.publish("velmora.opcontrol.org_2Eone.someone-else", envelope_json(halt));
    EXPECT_TRUE(
        eventually([&] { return bridge.log_count("expected_subject=velmora.opcontrol.org_2Eone." + agent) == 1; }));
    EXPECT_EQ(bridge.take(mine).size(), 1u);
    EXPECT_TRUE(bridge.shutdown());
}

TEST(BridgeOwnServer, ForwardsRejectsAndDropsButAcknowledgesEverything) {
    NatsServer server;
    RunningBridge bridge(plain(server.url()));
    ASSERT_TRUE(bridge.wait_up());
    NatsClient client(server.url());
    const auto forwarded0 = platform::metrics::counter_value("vl_op_control_bridge_forwarded_total");
    const auto rejected0 = platform::metrics::counter_value("vl_op_control_bridge_rejected_total");

    for (int signal : {1, 2, 3}) {
        client.publish("velmora.opcontrol.global", envelope_json({"o", "t", "a", "x", signal, true}));
    }
    client.publish("velmora.opcontrol.o.b", envelope_json({"o", "t", "a", "op", 3, false}));  // forged
    client.publish("velmora.opcontrol.o.a", "not json");
    client.publish("velmora.opcontrol.o.a", R"({"org_id":"o","team_id":"t","zezuz_id":"a","op_id":"x","signal":3})");
    client.publish("velmora.opcontrol.o.a", envelope_json({"o", "t", "a", "op", 7, false}));  // unknown signal
    client.publish("velmora.opcontrol.o.a", envelope_json({"o", "t", "a", "op", 2, false}));

    const auto all = [](const OpControlEnvelope&) { return true; };
    const auto got = bridge.wait_for(4, all);
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i], (OpControlEnvelope{"", "", "", "*", static_cast<std::uint64_t>(i), i + 1, true}));
    }
    EXPECT_EQ(got[3], (OpControlEnvelope{"o", "t", "a", "op", 3, 2, false}));

    // Every message is acknowledged: nothing pending on the session's consumer.
    EXPECT_TRUE(eventually([&] {
        const auto consumers = client.consumers("VL_OPCONTROL");
        return consumers.size() == 1 && consumers[0].ack_pending == 0 && consumers[0].pending == 0 &&
               consumers[0].delivered == 8;
    }));
    EXPECT_EQ(platform::metrics::counter_value("vl_op_control_bridge_forwarded_total") - forwarded0, 5u);
    EXPECT_EQ(platform::metrics::counter_value("vl_op_control_bridge_rejected_total") - rejected0, 1u);
    EXPECT_EQ(bridge.log_count("op-control bridge: dropping envelope whose payload target does not match its delivery "
                               "subject (possible forgery) subject=velmora.opcontrol.o.b "
                               "expected_subject=velmora.opcontrol.o.a global=false"),
              1u);
    // Lines about messages that are not signals come one a second per kind: the second undecodable message, right
    // after the first, is held back.
    EXPECT_EQ(bridge.log_count("op-control bridge: dropping undecodable message err="), 1u);
    EXPECT_EQ(bridge.log_count("missing field `global`"), 0u);
    EXPECT_EQ(bridge.log_count("op-control bridge: dropping unspecified/unknown signal signal=7"), 1u);
    EXPECT_EQ(bridge.take(all).size(), 4u);
}

TEST(BridgeOwnServer, UpdatesAnExistingStreamToItsConfiguration) {
    NatsServer server;
    NatsClient client(server.url());
    ASSERT_EQ(client.add_stream("VL_OPCONTROL", "velmora.opcontrol.>", false, 60'000'000'000), NATS_OK);
    RunningBridge bridge(plain(server.url()));
    ASSERT_TRUE(bridge.wait_up());
    EXPECT_EQ(client.stream("VL_OPCONTROL").max_age, 600'000'000'000);
}

TEST(BridgeOwnServer, IncompatibleStreamIsDeliveryDownForeverWithBackoff) {
    NatsServer server;
    NatsClient client(server.url());
    ASSERT_EQ(client.add_stream("VL_OPCONTROL", "velmora.opcontrol.>", true, 0), NATS_OK);
    const auto reconnects0 = platform::metrics::counter_value("vl_op_control_bridge_reconnects_total");
    RunningBridge bridge(plain(server.url()), 10ms);
    ASSERT_TRUE(eventually([&] { return backoffs(bridge, kDeliveryDownStart).size() >= 4; }));
    EXPECT_EQ(bridge.health().state(), BridgeState::DeliveryDown);
    EXPECT_EQ(platform::metrics::gauge_value("vl_op_control_bridge_up"), 0.0);
    ASSERT_TRUE(bridge.shutdown());
    const auto logged = backoffs(bridge, kDeliveryDownStart);
    EXPECT_EQ(std::vector<int>(logged.begin(), logged.begin() + 4), (std::vector<int>{1, 2, 4, 8}));
    EXPECT_GE(platform::metrics::counter_value("vl_op_control_bridge_reconnects_total") - reconnects0, logged.size());
    for (const auto& e : bridge.entries()) {
        if (e.line.find(kDeliveryDownStart) == std::string::npos) continue;
        EXPECT_EQ(e.level, Level::error);
        EXPECT_NE(e.line.find("error=\"op-control JetStream stream setup failed: "), std::string::npos) << e.line;
        EXPECT_NE(e.line.find("stream=VL_OPCONTROL subject=velmora.opcontrol.>"), std::string::npos) << e.line;
    }
    EXPECT_EQ(bridge.log_count(kDropped), 0u);
    EXPECT_EQ(bridge.log_count("subscribed"), 0u);
}

TEST(BridgeNoServer, RefusedConnectionsBackOffUpToTheCeiling) {
    const int port = testing::free_port();
    const auto reconnects0 = platform::metrics::counter_value("vl_op_control_bridge_reconnects_total");
    // User-info and a query in the URL never reach a log line.
    RunningBridge bridge(plain("nats://op:s3cret@127.0.0.1:" + std::to_string(port) + "/?token=t0ken"), 1ms);
    ASSERT_TRUE(eventually([&] { return backoffs(bridge, kDropped).size() >= 8; }));
    ASSERT_TRUE(bridge.shutdown());
    const auto logged = backoffs(bridge, kDropped);
    EXPECT_EQ(std::vector<int>(logged.begin(), logged.begin() + 8), (std::vector<int>{1, 2, 4, 8, 16, 32, 32, 32}));
    EXPECT_EQ(bridge.health().state(), BridgeState::Reconnecting);
    EXPECT_EQ(platform::metrics::gauge_value("vl_op_control_bridge_up"), 0.0);
    EXPECT_GE(platform::metrics::counter_value("vl_op_control_bridge_reconnects_total") - reconnects0, logged.size());
    EXPECT_EQ(bridge.log_count(kDeliveryDownStart), 0u);
    for (const auto& e : bridge.entries()) {
        EXPECT_EQ(e.line.find("s3cret"), std::string::npos) << e.line;
        EXPECT_EQ(e.line.find("t0ken"), std::string::npos) << e.line;
        if (e.line.find(kDropped) != std::string::npos) {
            EXPECT_EQ(e.level, Level::warn);
            EXPECT_NE(e.line.find("error=\"op-control NATS connect failed: "), std::string::npos) << e.line;
        }
    }
}

TEST(BridgeOwnServer, ResumesAfterTheServerRestartsAndACleanEndResetsTheBackoff) {
    NatsServer server;
    RunningBridge bridge(plain(server.url()), 50ms);
    ASSERT_TRUE(bridge.wait_up());
    const OpControlWireEnvelope halt{"o", "t", "a", "op", 3, false};
    {
        NatsClient client(server.url());
        client.publish(subject_for(halt), envelope_json(halt));
    }
    const auto all = [](const OpControlEnvelope&) { return true; };
    ASSERT_EQ(bridge.wait_for(1, all).size(), 1u);

    const auto reconnects0 = platform::metrics::counter_value("vl_op_control_bridge_reconnects_total");
    server.stop();
    // The connection's end ends the session cleanly; the next session cannot connect.
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 2; }));
    EXPECT_EQ(backoffs(bridge, kDropped)[0], 1);
    EXPECT_EQ(backoffs(bridge, kDropped)[1], 2);
    EXPECT_EQ(bridge.health().state(), BridgeState::Reconnecting);
    EXPECT_GE(platform::metrics::counter_value("vl_op_control_bridge_reconnects_total") - reconnects0, 2u);

    const std::size_t sessions = bridge.log_count("op-control JetStream bridge subscribed");
    server.start();
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") > sessions; }));
    // The new session goes on after the halt already forwarded: the next signal is the first to come, and the
    // halt does not come again before it.
    EXPECT_GE(bridge.log_count("op-control JetStream bridge subscribed stream=VL_OPCONTROL "
                               "subject=velmora.opcontrol.> resume_after_seq=1"),
              1u);
    const OpControlWireEnvelope next{"o", "t", "a", "op-2", 2, false};
    {
        NatsClient client(server.url());
        client.publish(subject_for(next), envelope_json(next));
    }
    const auto got = bridge.wait_for(2, all);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (OpControlEnvelope{"o", "t", "a", "op", 0, 3, false}));
    EXPECT_EQ(got[1], (OpControlEnvelope{"o", "t", "a", "op-2", 1, 2, false}));

    // After the clean end that the next stop causes, the first failure waits one unit again.
    const std::size_t failures_before = bridge.log_count(kDropped);
    server.stop();
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) > failures_before; }));
    EXPECT_EQ(backoffs(bridge, kDropped)[failures_before], 1);
    EXPECT_EQ(bridge.take(all).size(), 2u);
}

/// One agent's OpControlStream as the gateway holds it, with what it has been given so far: the operation of
/// each targeted signal, and "*<signal>" for each global one.
class ListeningAgent {
public:
    ListeningAgent(OpControlPublisher& publisher, OpTarget agent) : subscription_(publisher.listen(std::move(agent))) {}

    std::vector<std::string> got() {
        for (auto r = subscription_.receiver().try_recv(); r.status == Recv::Value || r.status == Recv::Lagged;
             r = subscription_.receiver().try_recv()) {
            if (r.status == Recv::Lagged) {
                got_.push_back("lagged");
            } else if (subscription_.wants(r.value)) {
                got_.push_back(r.value.global ? "*" + std::to_string(r.value.signal) : r.value.op_id);
            }
        }
        return got_;
    }
    /// Waits until `label` has come (or the limit passed), and returns everything given so far.
    std::vector<std::string> wait_for(const std::string& label) {
        eventually([&] {
            const auto all = got();
            return std::find(all.begin(), all.end(), label) != all.end();
        });
        return got();
    }

private:
    OpControlSubscription subscription_;
    std::vector<std::string> got_;
};

OpControlWireEnvelope halt_for(const OpTarget& agent, std::string op_id) {
    return {agent.org_id, agent.team_id, agent.zezuz_id, std::move(op_id), 3, false};
}

OpControlWireEnvelope global_signal(std::int32_t signal) { return {"", "", "", "*", signal, true}; }

// What the stream delivers is a stream message whatever headers its publisher gave it: headers that mimic the
// server's own notices (an error status, the server shutting down, an idle heartbeat, an expired pull) neither end
// the session nor are left unacknowledged. The message is read as a signal (dropped with a warning when it is none)
// and the signal published after it arrives in the same first session.
TEST(BridgeOwnServer, HeadersOfAStreamMessageNeverMakeItAServerNotice) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Headers headers;
        bool body_is_signal;  ///< the message itself carries a valid signal
    };
    const Case cases[] = {
        {"error status", {{"Status", "500"}}, false},
        {"server shutdown", {{"Status", "409"}, {"Description", "Server Shutdown"}}, false},
        {"consumer deleted", {{"Status", "409"}, {"Description", "Consumer Deleted"}}, false},
        {"idle heartbeat", {{"Status", "100"}, {"Description", "Idle Heartbeat"}}, false},
        {"no messages", {{"Status", "404"}, {"Description", "No Messages"}}, false},
        {"request timeout", {{"Status", "408"}, {"Description", "Request Timeout"}}, false},
        {"error status on a valid signal", {{"Status", "500"}}, true},
    };
    const OpTarget agent{"acme", "core", "agent-a"};
    const auto halt = [&](const std::string& op) { return halt_for(agent, op); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NatsServer server;
        // A whole back-off step is a second: a session lost to the message would hold the signal up visibly.
        RunningBridge bridge(plain(server.url()), 1s);
        ListeningAgent listening(*bridge.publisher(), agent);
        ASSERT_TRUE(bridge.wait_up());
        NatsClient client(server.url());
        client.publish_with_headers(subject_for(halt("hostile")), c.body_is_signal ? envelope_json(halt("hostile")) : "",
                                    c.headers);
        client.publish(subject_for(halt("after")), envelope_json(halt("after")));

        const std::vector<std::string> expected =
            c.body_is_signal ? std::vector<std::string>{"hostile", "after"} : std::vector<std::string>{"after"};
        EXPECT_EQ(listening.wait_for("after"), expected);
        // Both messages acknowledged by the one session's consumer.
        EXPECT_TRUE(eventually([&] {
            const auto consumers = client.consumers("VL_OPCONTROL");
            return consumers.size() == 1 && consumers[0].delivered == 2 && consumers[0].ack_pending == 0 &&
                   consumers[0].pending == 0;
        }));
        EXPECT_EQ(bridge.log_count("op-control JetStream bridge subscribed"), 1u);
        EXPECT_EQ(bridge.log_count(kDeliveryDownStart), 0u);
        EXPECT_EQ(bridge.log_count(kDropped), 0u);
        EXPECT_EQ(bridge.log_count("op-control bridge: dropping undecodable message"), c.body_is_signal ? 0u : 1u);
        EXPECT_EQ(bridge.health().state(), BridgeState::Up);
        EXPECT_EQ(listening.got(), expected);
    }
}

// Bytes of a message that are not UTF-8 reach the log escaped, whether in the decoder's error or in the delivery
// subject of a rejected envelope.
TEST(BridgeOwnServer, BytesThatAreNotUtf8AreLoggedEscaped) {
    NatsServer server;
    RunningBridge bridge(plain(server.url()));
    ASSERT_TRUE(bridge.wait_up());
    NatsClient client(server.url());
    client.publish("velmora.opcontrol.o.a", "\xff\xfe{\"org_id\"");
    client.publish("velmora.opcontrol.o.\xc3", envelope_json({"o", "t", "a", "op", 3, false}));
    ASSERT_TRUE(eventually([&] {
        return bridge.log_count("op-control bridge: dropping undecodable message") == 1 &&
               bridge.log_count("possible forgery") == 1;
    }));
    for (const auto& e : bridge.entries()) {
        EXPECT_TRUE(platform::is_valid_utf8(e.line)) << e.line;
        if (e.line.find("dropping undecodable message") != std::string::npos) {
            EXPECT_NE(e.line.find("\\xff"), std::string::npos) << e.line;
        }
        if (e.line.find("possible forgery") != std::string::npos) {
            EXPECT_NE(e.line.find("subject=\"velmora.opcontrol.o.\\\\xc3\""), std::string::npos) << e.line;
        }
    }
}

// Two agents listen while the bus and then the gateway restart. Signals are published with JetStream publishes
// (the stream acknowledges storing them), except the one sent while the server is down: that one is a plain
// publish from an operator's client that keeps it in its reconnect buffer, and the stream stores it when the
// client is back. Every signal reaches every agent it names once, and a gateway that starts again forwards none
// of what the previous run did. What arrives is in stream order, so once the last signal of a run has come,
// nothing replayed can still be on its way.
TEST(BridgeOwnServer, EachSignalReachesEachListeningAgentOnceAcrossRestarts) {
    NatsServer server;
    const OpTarget a{"acme", "core", "agent-a"};
    const OpTarget b{"acme", "core", "agent-b"};
    NatsClient operator_client(server.url(), /*reconnect=*/true);
    const auto send = [&](const OpControlWireEnvelope& e) {
        operator_client.publish(subject_for(e), envelope_json(e));
    };

    auto first = std::make_unique<RunningBridge>(plain(server.url()), 20ms, std::chrono::system_clock::now());
    ListeningAgent first_a(*first->publisher(), a);
    ListeningAgent first_b(*first->publisher(), b);
    ASSERT_TRUE(first->wait_up());
    send(halt_for(a, "a-1"));
    send(global_signal(1));
    EXPECT_EQ(first_a.wait_for("*1"), (std::vector<std::string>{"a-1", "*1"}));
    EXPECT_EQ(first_b.wait_for("*1"), (std::vector<std::string>{"*1"}));

    // The NATS server goes away under the listening agents, and a signal is sent while it is down.
    server.stop();
    ASSERT_TRUE(eventually([&] { return operator_client.reconnecting(); }));
    ASSERT_TRUE(eventually([&] { return first->log_count(kDropped) >= 1; }));
    const OpControlWireEnvelope while_down = halt_for(b, "b-1");
    operator_client.publish_plain(subject_for(while_down), envelope_json(while_down));
    server.start();
    ASSERT_TRUE(eventually([&] { return operator_client.connected(); }));
    EXPECT_EQ(first_b.wait_for("b-1"), (std::vector<std::string>{"*1", "b-1"}));
    send(halt_for(a, "a-2"));
    EXPECT_EQ(first_a.wait_for("a-2"), (std::vector<std::string>{"a-1", "*1", "a-2"}));
    EXPECT_EQ(first_b.got(), (std::vector<std::string>{"*1", "b-1"}));
    EXPECT_GE(first->log_count("resume_after_seq="), 1u);

    // The gateway restarts: a new process, its own publisher, the agents listening again.
    ASSERT_TRUE(first->shutdown());
    first.reset();
    RunningBridge second(plain(server.url()), 20ms, std::chrono::system_clock::now());
    ListeningAgent second_a(*second.publisher(), a);
    ListeningAgent second_b(*second.publisher(), b);
    ASSERT_TRUE(second.wait_up());
    send(global_signal(2));
    send(halt_for(b, "b-2"));
    EXPECT_EQ(second_b.wait_for("b-2"), (std::vector<std::string>{"*2", "b-2"}));
    EXPECT_EQ(second_a.got(), (std::vector<std::string>{"*2"}));
}

// A stream deleted and created again numbers its messages from 1: the bridge reads the new one from the time the
// process started, not from the number it had reached in the old one.
//
// The server takes a deleted stream off its list (and ends its consumers) before it removes the stream's files; a
// stream made again under the name within that moment loses its files to the removal and stores nothing. The wait
// after the deletion (one back-off step, a second in production) is what keeps the bridge out of it, so this test
// keeps the production step: with 10 ms steps one run in about a dozen lost the signal after the deletion.
TEST(BridgeOwnServer, AStreamCreatedAgainIsReadFromTheProcessStart) {
    NatsServer server;
    const OpTarget a{"acme", "core", "agent-a"};
    RunningBridge bridge(plain(server.url()), 1s, std::chrono::system_clock::now());
    ListeningAgent agent(*bridge.publisher(), a);
    ASSERT_TRUE(bridge.wait_up());
    NatsClient client(server.url());
    for (const char* op : {"a-1", "a-2", "a-3"})
        client.publish(subject_for(halt_for(a, op)), envelope_json(halt_for(a, op)));
    EXPECT_EQ(agent.wait_for("a-3"), (std::vector<std::string>{"a-1", "a-2", "a-3"}));

    const std::size_t sessions = bridge.log_count("op-control JetStream bridge subscribed");
    ASSERT_TRUE(client.delete_stream("VL_OPCONTROL"));
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") > sessions; }, 45s));
    ASSERT_TRUE(client.stream("VL_OPCONTROL").found);
    client.publish(subject_for(halt_for(a, "a-4")), envelope_json(halt_for(a, "a-4")));
    EXPECT_EQ(agent.wait_for("a-4"), (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4"}));
    // The next session made the stream again by itself: the deletion is a warning, not the delivery-down alarm.
    EXPECT_EQ(bridge.log_count(kDeliveryDownStart), 0u);
    std::size_t deleted = 0;
    for (const auto& e : bridge.entries()) {
        if (e.line.find(kStreamDeleted) == std::string::npos) continue;
        ++deleted;
        EXPECT_EQ(e.level, Level::warn);
        EXPECT_NE(e.line.find("stream=VL_OPCONTROL"), std::string::npos) << e.line;
    }
    EXPECT_EQ(deleted, 1u);
}

// A stream's sequence can go back under a running gateway: a server that lost the tail it had not written yet, or
// a stream restored from a backup, numbers new messages from after its own last one, at or below what the bridge
// has handled. The bridge then starts after the stream's last message, says so, and every new signal comes once.
TEST(BridgeOwnServer, AStreamWhoseSequenceWentBackLosesNoNewSignal) {
    namespace fs = std::filesystem;
    NatsServer server;
    const OpTarget a{"acme", "core", "agent-a"};
    RunningBridge bridge(plain(server.url()), 10ms, std::chrono::system_clock::now());
    ListeningAgent agent(*bridge.publisher(), a);
    ASSERT_TRUE(bridge.wait_up());
    const auto send = [&](const char* op) {
        NatsClient client(server.url());
        client.publish(subject_for(halt_for(a, op)), envelope_json(halt_for(a, op)));
    };
    send("a-1");
    EXPECT_EQ(agent.wait_for("a-1"), (std::vector<std::string>{"a-1"}));

    // A backup of the server's store, holding the stream at its first message.
    const fs::path store = server.dir() / "js";
    const fs::path backup = server.dir() / "js-backup";
    server.stop();
    fs::copy(store, backup, fs::copy_options::recursive);
    server.start();
    for (const char* op : {"a-2", "a-3", "a-4"}) send(op);
    EXPECT_EQ(agent.wait_for("a-4"), (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4"}));

    // The store comes back from the backup: the same stream, its last sequence 1, while the bridge handled 4. The
    // sessions counted are those after the bridge found the server gone (a stopping server may still take one).
    const std::size_t drops = bridge.log_count(kDropped);
    server.stop();
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) > drops; }));
    const std::size_t sessions = bridge.log_count("op-control JetStream bridge subscribed");
    fs::remove_all(store);
    fs::copy(backup, store, fs::copy_options::recursive);
    server.start();
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") > sessions; }));
    ASSERT_EQ(NatsClient(server.url()).stream("VL_OPCONTROL").last_seq, 1u);
    for (const char* op : {"b-1", "b-2", "b-3"}) send(op);
    EXPECT_EQ(agent.wait_for("b-3"), (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4", "b-1", "b-2", "b-3"}));
    std::size_t warned = 0;
    for (const auto& e : bridge.entries()) {
        if (e.line.find(kWentBack) == std::string::npos) continue;
        ++warned;
        EXPECT_EQ(e.level, Level::warn);
        EXPECT_NE(e.line.find("handled_seq=4 stream_last_seq=1"), std::string::npos) << e.line;
    }
    EXPECT_EQ(warned, 1u);
    send("b-4");
    EXPECT_EQ(agent.wait_for("b-4"),
              (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4", "b-1", "b-2", "b-3", "b-4"}));
}

// The store is put back below what the bridge handled (a restored copy of the server's state), and signals are
// published as soon as the server is back, before the bridge's next session: they take sequences the bridge handled
// already. With as many new signals as were lost the stream ends where it ended before; with fewer it ends below.
// Either way each new signal comes once, and nothing handled comes again. The server first comes back on another
// port, out of the bridge's reach, so that the signals are stored before its next session whatever the machine's
// load; then it returns where the bridge looks for it.
TEST(BridgeOwnServer, AStreamPutBackWithSignalsPublishedAtOnceLosesNone) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::vector<std::string> after;  ///< published at once on the restored store
    };
    const Case cases[] = {
        {"as many as were lost", {"b-1", "b-2", "b-3"}},
        {"fewer than were lost", {"b-1", "b-2"}},
        {"more than were lost", {"b-1", "b-2", "b-3", "b-4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NatsServer server;
        const int port = server.port();
        const OpTarget a{"acme", "core", "agent-a"};
        RunningBridge bridge(plain(server.url()), 10ms, std::chrono::system_clock::now());
        ListeningAgent agent(*bridge.publisher(), a);
        ASSERT_TRUE(bridge.wait_up());
        const auto send = [&](const std::string& op) {
            NatsClient client(server.url());
            client.publish(subject_for(halt_for(a, op)), envelope_json(halt_for(a, op)));
        };
        send("a-1");
        send("a-2");
        EXPECT_EQ(agent.wait_for("a-2"), (std::vector<std::string>{"a-1", "a-2"}));

        // A copy of the store holding the stream at its second message.
        const fs::path store = server.dir() / "js";
        const fs::path backup = server.dir() / "js-backup";
        server.stop();
        fs::copy(store, backup, fs::copy_options::recursive);
        server.start();
        for (const char* op : {"a-3", "a-4", "a-5"}) send(op);
        EXPECT_EQ(agent.wait_for("a-5"), (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4", "a-5"}));

        // The store comes back from the copy (last sequence 2, the bridge handled 5), and the new signals are
        // stored at once: the bridge has no session meanwhile.
        const std::size_t drops = bridge.log_count(kDropped);
        server.stop();
        ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) > drops; }));
        const std::size_t sessions = bridge.log_count("op-control JetStream bridge subscribed");
        fs::remove_all(store);
        fs::copy(backup, store, fs::copy_options::recursive);
        int elsewhere = testing::free_port();
        while (elsewhere == port) elsewhere = testing::free_port();
        server.start_on(elsewhere);
        ASSERT_EQ(NatsClient(server.url()).stream("VL_OPCONTROL").last_seq, 2u);
        for (const auto& op : c.after) send(op);
        ASSERT_EQ(NatsClient(server.url()).stream("VL_OPCONTROL").last_seq, 2u + c.after.size());
        server.stop();
        EXPECT_EQ(bridge.log_count("op-control JetStream bridge subscribed"), sessions);
        server.start_on(port);

        std::vector<std::string> expected = {"a-1", "a-2", "a-3", "a-4", "a-5"};
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(agent.wait_for(c.after.back()), expected);
        send("c-1");
        expected.push_back("c-1");
        EXPECT_EQ(agent.wait_for("c-1"), expected);
        std::size_t warned = 0;
        for (const auto& e : bridge.entries()) {
            if (e.line.find(kWentBack) == std::string::npos) continue;
            ++warned;
            EXPECT_EQ(e.level, Level::warn);
            EXPECT_NE(e.line.find("handled_seq=5 stream_last_seq=" + std::to_string(2 + c.after.size())),
                      std::string::npos)
                << e.line;
        }
        EXPECT_EQ(warned, 1u);
        EXPECT_EQ(agent.got(), expected);
    }
}

// A purge takes the message handled out of the stream without putting its sequence back: the bridge goes on from
// that sequence, across a server restart too, and each signal comes once.
TEST(BridgeOwnServer, APurgedStreamGoesOnFromTheSequenceHandled) {
    NatsServer server;
    const OpTarget a{"acme", "core", "agent-a"};
    RunningBridge bridge(plain(server.url()), 10ms, std::chrono::system_clock::now());
    ListeningAgent agent(*bridge.publisher(), a);
    ASSERT_TRUE(bridge.wait_up());
    const auto send = [&](const std::string& op) {
        NatsClient client(server.url());
        client.publish(subject_for(halt_for(a, op)), envelope_json(halt_for(a, op)));
    };
    for (const char* op : {"a-1", "a-2", "a-3"}) send(op);
    EXPECT_EQ(agent.wait_for("a-3"), (std::vector<std::string>{"a-1", "a-2", "a-3"}));
    ASSERT_TRUE(NatsClient(server.url()).purge_stream("VL_OPCONTROL"));
    send("a-4");
    EXPECT_EQ(agent.wait_for("a-4"), (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4"}));

    // Purged again and the server restarted: the message handled is gone, the sequence goes on.
    ASSERT_TRUE(NatsClient(server.url()).purge_stream("VL_OPCONTROL"));
    const std::size_t sessions = bridge.log_count("op-control JetStream bridge subscribed");
    server.restart();
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") > sessions; }));
    EXPECT_GE(bridge.log_count("resume_after_seq=4"), 1u);
    send("a-5");
    send("a-6");
    EXPECT_EQ(agent.wait_for("a-6"), (std::vector<std::string>{"a-1", "a-2", "a-3", "a-4", "a-5", "a-6"}));
    EXPECT_EQ(bridge.log_count(kWentBack), 0u);
    EXPECT_EQ(bridge.log_count(kDeliveryDownStart), 0u);
}

// Any bus user can publish what is not a signal, as fast as it likes and up to the server's largest message: the
// bridge's lines about it come one a second per kind, none quotes more than a few hundred bytes of a message, and the
// signal published after it all arrives.
TEST(BridgeOwnServer, JunkOnTheBusIsBoundedInTheLog) {
    NatsServer server;
    const OpTarget a{"acme", "core", "agent-a"};
    RunningBridge bridge(plain(server.url()), 10ms, std::chrono::system_clock::now());
    ListeningAgent agent(*bridge.publisher(), a);
    ASSERT_TRUE(bridge.wait_up());
    const std::size_t lines_before = bridge.entries().size();
    NatsClient client(server.url());
    const std::string subject = subject_for(halt_for(a, "x"));
    for (int i = 0; i < 2000; ++i) {
        switch (i % 4) {
            case 0: client.publish_plain(subject, "junk " + std::to_string(i)); break;
            case 1: client.publish_plain("velmora.opcontrol.acme.other", envelope_json(halt_for(a, "forged"))); break;
            case 2: client.publish_plain(subject, R"({"org_id":"acme","team_id":"core","zezuz_id":"agent-a"})"); break;
            default: {
                auto unknown = halt_for(a, "unknown");
                unknown.signal = 9;
                client.publish_plain(subject, envelope_json(unknown));
            }
        }
    }
    // One message of a megabyte: an unterminated string, and a forged envelope whose target is as long.
    client.publish(subject, "{\"org_id\":\"" + std::string(1'000'000, 'a'));
    const std::string long_org(400'000, 'o');
    client.publish("velmora.opcontrol.acme.other", envelope_json({long_org, "t", "agent-a", "op", 3, false}));
    client.publish(subject, envelope_json(halt_for(a, "after")));
    client.flush();
    EXPECT_EQ(agent.wait_for("after"), (std::vector<std::string>{"after"}));
    EXPECT_TRUE(eventually([&] { return client.consumers("VL_OPCONTROL").at(0).ack_pending == 0; }));

    const auto entries = bridge.entries();
    std::size_t lines = 0;
    std::size_t bytes = 0;
    std::size_t longest = 0;
    for (std::size_t i = lines_before; i < entries.size(); ++i) {
        ++lines;
        bytes += entries[i].line.size();
        longest = std::max(longest, entries[i].line.size());
    }
    // Four kinds of line (undecodable, forged, unknown signal, forwarded), each at most one a second and the first
    // at once, over the few seconds this takes.
    EXPECT_LE(lines, 40u);
    EXPECT_LE(longest, 2048u);
    EXPECT_LE(bytes, 40u * 2048u);
    EXPECT_GE(bridge.log_count("op-control bridge: dropping undecodable message"), 1u);
    EXPECT_GE(bridge.log_count("possible forgery"), 1u);
    EXPECT_GE(bridge.log_count("op-control bridge: dropping unspecified/unknown signal"), 1u);
    EXPECT_EQ(bridge.log_count(kDeliveryDownStart), 0u);
    EXPECT_EQ(bridge.log_count(kDropped), 0u);
    EXPECT_EQ(bridge.log_count("op-control JetStream bridge subscribed"), 1u);
}

// A session that was up waits only the first back-off step after it fails, however long the failures before it had
// made the wait: a blip after hours of service costs the first retry.
TEST(BridgeOwnServer, AFailureAfterASessionWasUpWaitsTheFirstStep) {
    NatsServer server;
    server.stop();
    RunningBridge bridge(plain(server.url()), 5ms);
    ASSERT_TRUE(eventually([&] { return backoffs(bridge, kDropped).size() >= 5; }));
    server.start();
    ASSERT_TRUE(bridge.wait_up());
    NatsClient client(server.url());
    auto consumers = client.consumers("VL_OPCONTROL");
    ASSERT_EQ(consumers.size(), 1u);
    ASSERT_TRUE(client.delete_consumer("VL_OPCONTROL", consumers[0].name));
    ASSERT_TRUE(eventually([&] { return !backoffs(bridge, kConsumerDeleted).empty(); }, 45s));
    EXPECT_EQ(backoffs(bridge, kConsumerDeleted)[0], 1);
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") == 2; }));
    EXPECT_EQ(bridge.health().state(), BridgeState::Up);
}

// A consumer deleted under a running session is made again by the next one: a warning, never the delivery-down
// alarm, and the signals published meanwhile all come, once.
TEST(BridgeOwnServer, ConsumerDeletedMidSessionIsAWarningThenRecovers) {
    NatsServer server;
    const OpTarget a{"acme", "core", "agent-a"};
    RunningBridge bridge(plain(server.url()), 10ms, std::chrono::system_clock::now());
    ListeningAgent agent(*bridge.publisher(), a);
    ASSERT_TRUE(bridge.wait_up());
    NatsClient client(server.url());
    client.publish(subject_for(halt_for(a, "a-1")), envelope_json(halt_for(a, "a-1")));
    EXPECT_EQ(agent.wait_for("a-1"), (std::vector<std::string>{"a-1"}));
    auto consumers = client.consumers("VL_OPCONTROL");
    ASSERT_EQ(consumers.size(), 1u);
    ASSERT_TRUE(client.delete_consumer("VL_OPCONTROL", consumers[0].name));
    client.publish(subject_for(halt_for(a, "a-2")), envelope_json(halt_for(a, "a-2")));
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kConsumerDeleted) >= 1; }, 45s));
    for (const auto& e : bridge.entries()) {
        if (e.line.find(kConsumerDeleted) == std::string::npos) continue;
        EXPECT_EQ(e.level, Level::warn);
        EXPECT_NE(e.line.find("op-control JetStream consumer failed: "), std::string::npos) << e.line;
        EXPECT_NE(e.line.find("stream=VL_OPCONTROL"), std::string::npos) << e.line;
        EXPECT_NE(e.line.find("backoff_secs=1"), std::string::npos) << e.line;
    }
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") == 2; }));
    EXPECT_EQ(bridge.health().state(), BridgeState::Up);
    client.publish(subject_for(halt_for(a, "a-3")), envelope_json(halt_for(a, "a-3")));
    EXPECT_EQ(agent.wait_for("a-3"), (std::vector<std::string>{"a-1", "a-2", "a-3"}));
    EXPECT_EQ(bridge.log_count(kDeliveryDownStart), 0u);
    EXPECT_EQ(bridge.log_count(kConsumerDeleted), 1u);
}

// A session whose server stops answering (frozen: the connection stays open, nothing comes) ends as a consumer
// failure once two idle heartbeats have not come, and a new session subscribes once the server answers again. That
// takes at least two heartbeat intervals (30 s) and, on a loaded machine, what the load adds: the test waits for
// the events in their order, its bounds only keep it from hanging.
TEST(BridgeOwnServer, MissedIdleHeartbeatsEndTheSessionAsAConsumerFailure) {
    NatsServer server;
    RunningBridge bridge(plain(server.url()), 10ms);
    ASSERT_TRUE(bridge.wait_up());
    // The session is consuming: what is published now, it forwards.
    const OpControlWireEnvelope halt{"o", "t", "a", "op", 3, false};
    {
        NatsClient client(server.url());
        client.publish(subject_for(halt), envelope_json(halt));
    }
    const auto all = [](const OpControlEnvelope&) { return true; };
    ASSERT_EQ(bridge.wait_for(1, all).size(), 1u);
    const auto log_text = [&] {
        std::string text;
        for (const auto& e : bridge.entries()) text += e.line + "\n";
        return text;
    };
    const std::size_t sessions = bridge.log_count("op-control JetStream bridge subscribed");

    server.pause();
    const bool ended =
        eventually([&] { return bridge.log_count(kDeliveryDownStart) >= 1 || bridge.log_count(kDropped) >= 1; }, 240s);
    server.resume();
    ASSERT_TRUE(ended) << log_text();
    // The consuming session is the one that ended, for the heartbeats it missed, and nothing came in between.
    EXPECT_EQ(bridge.log_count("op-control JetStream consumer failed: missed idle heartbeats from the server"), 1u)
        << log_text();
    EXPECT_EQ(bridge.log_count(kDropped), 0u) << log_text();
    EXPECT_EQ(bridge.log_count("op-control JetStream bridge subscribed"), sessions) << log_text();
    ASSERT_TRUE(eventually([&] { return bridge.log_count("op-control JetStream bridge subscribed") > sessions; }, 120s))
        << log_text();
}

TEST(BridgeOwnServer, StopsPromptlyWhileConsuming) {
    NatsServer server;
    RunningBridge bridge(plain(server.url()));
    ASSERT_TRUE(bridge.wait_up());
    EXPECT_TRUE(bridge.shutdown());
}

// ---- authentication and TLS -------------------------------------------------------------------------

std::string nkey_server_config(const std::string& public_key) {
    return "authorization {\n  users = [ { nkey: " + public_key + " } ]\n}\n";
}

TEST(BridgeAuth, NKeySeedAuthenticatesAgainstAnNKeyUser) {
    const std::string seed = testing::make_user_seed();
    const std::string other_seed = testing::make_user_seed();
    NatsServer server(nkey_server_config(NKeySigner::from_seed(seed)->public_key()));

    {
        RunningBridge bridge(OpControlNatsConfig{server.url(), std::nullopt, seed, false});
        ASSERT_TRUE(bridge.wait_up());
        for (const auto& e : bridge.entries()) EXPECT_EQ(e.line.find(seed), std::string::npos);
    }
    {
        RunningBridge bridge(OpControlNatsConfig{server.url(), std::nullopt, other_seed, false}, 1ms);
        ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 1; }));
        EXPECT_EQ(bridge.health().state(), BridgeState::Reconnecting);
        for (const auto& e : bridge.entries()) EXPECT_EQ(e.line.find(other_seed), std::string::npos);
    }
    {
        const std::string broken = seed.substr(0, 40);
        RunningBridge bridge(OpControlNatsConfig{server.url(), std::nullopt, broken, false}, 1ms);
        ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 1; }));
        EXPECT_GE(bridge.log_count("error=\"op-control NATS connect failed: loading NKey seed: invalid NKey seed\""),
                  1u);
        for (const auto& e : bridge.entries()) EXPECT_EQ(e.line.find(broken), std::string::npos);
    }
}

TEST(BridgeAuth, CredentialsFileWinsOverTheNKeySeed) {
    const std::string seed = testing::make_user_seed();
    NatsServer server(nkey_server_config(NKeySigner::from_seed(seed)->public_key()));
    vl::testing::TempDir dir;
    const std::string creds_seed = testing::make_user_seed();
    const auto creds = dir.write("user.creds",
                                 "-----BEGIN NATS USER JWT-----\neyJhbGciOiJlZDI1NTE5In0.e30.c2ln\n"
                                 "------END NATS USER JWT------\n\n-----BEGIN USER NKEY SEED-----\n" +
                                     creds_seed + "\n------END USER NKEY SEED------\n");
    // The seed alone would be accepted; with a credentials file present only the file is used, and this
    // server (no operator, no JWT users) refuses it.
    RunningBridge bridge(OpControlNatsConfig{server.url(), creds.string(), seed, false}, 1ms);
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 2; }));
    EXPECT_EQ(bridge.log_count("subscribed"), 0u);
    for (const auto& e : bridge.entries()) {
        EXPECT_EQ(e.line.find(seed), std::string::npos);
        EXPECT_EQ(e.line.find(creds_seed), std::string::npos);
    }
}

TEST(BridgeAuth, MissingCredentialsFileIsAConnectFailureNamingThePath) {
    vl::testing::TempDir dir;
    const std::string path = (dir / "absent.creds").string();
    RunningBridge bridge(OpControlNatsConfig{"nats://127.0.0.1:1", path, std::nullopt, true}, 1ms);
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 1; }));
    EXPECT_GE(bridge.log_count("error=\"op-control NATS connect failed: loading NATS credentials file " + path +
                               ": No such file or directory\""),
              1u);
}

/// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
struct TestPki {
    vl::testing::TempDir dir;
    std::filesystem::path ca, cert, key;
    TestPki() {
        ca = dir / "ca.pem";
        cert = dir / "server.pem";
        key = dir / "server.key";
        const std::string d = dir.path().string();
        const std::string script =
            "set -e; cd '" + d +
            "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
            "-days 2 -subj /CN=vl-test-ca >/dev/null 2>&1;"
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
            "-subj /CN=127.0.0.1 >/dev/null 2>&1;"
            "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf;"
            "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext.cnf >/dev/null 2>&1";
        ok = std::system(("bash -c \"" + script + "\"").c_str()) == 0;
    }
    bool ok = false;
};

std::string tls_server_config(const TestPki& pki) {
    return "tls {\n  cert_file: \"" + pki.cert.string() + "\"\n  key_file: \"" + pki.key.string() + "\"\n}\n";
}

TEST(BridgeTls, RequiredTlsConnectsToAServerWithACertificateFromATrustedCa) {
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    NatsServer server(tls_server_config(pki));
    // The client trusts what OpenSSL's default locations hold; SSL_CERT_FILE points them at the test CA.
    vl::testing::ScopedEnv env({{"SSL_CERT_FILE", pki.ca.string()}});
    RunningBridge bridge(OpControlNatsConfig{server.url(), std::nullopt, std::nullopt, true});
    ASSERT_TRUE(bridge.wait_up());
}

TEST(BridgeTls, UntrustedCertificateOrPlainServerIsRefused) {
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    NatsServer tls_server(tls_server_config(pki));
    {
        vl::testing::ScopedEnv env({{"SSL_CERT_FILE", (pki.dir / "missing.pem").string()}});
        RunningBridge bridge(OpControlNatsConfig{tls_server.url(), std::nullopt, std::nullopt, true}, 1ms);
        ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 1; }));
        EXPECT_EQ(bridge.log_count("subscribed"), 0u);
    }
    NatsServer plain_server;
    RunningBridge bridge(OpControlNatsConfig{plain_server.url(), std::nullopt, std::nullopt, true}, 1ms);
    ASSERT_TRUE(eventually([&] { return bridge.log_count(kDropped) >= 1; }));
    EXPECT_EQ(bridge.log_count("subscribed"), 0u);
}

}  // namespace
}  // namespace vl::gateway::ops
