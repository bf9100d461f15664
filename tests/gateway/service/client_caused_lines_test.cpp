// Lines that a client causes on every call are written at most once a second per kind, through the real server:
// each written line carries the count of those held back since the one before, so a flood of refused calls,
// malformed or cancelled streams, or streams opened again and again writes a few lines that still count every
// call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/log_limiter.h"
#include "services_gateway.h"
#include "tests/gateway/wire/test_server.h"
#include "tests/support/limited_lines.h"

#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

using namespace std::chrono_literals;
namespace aupb = ::velmora::audit::v1;
namespace popb = ::velmora::policy::v1;
namespace zpb = ::velmora::zezuz::v1;

constexpr const char* kStreamEvents = "/velmora.audit.v1.AuditService/StreamEvents";

/// Polls `done` every millisecond for up to 60 s: the sanitizer build on a shared machine is slow, and nothing here
/// asserts how fast.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

struct Flood {
    const char* name;
    std::string line;  // the message of the line each call causes
    std::string key;   // the key it is rate-limited under
    int calls;
    int threads;
    /// Makes one call; true when the call reached the line (some are refused before it, by a bound).
    std::function<bool()> call;
    /// False when a call may also end before its line: a cancelled stream's operation may be abandoned at once.
    bool every_call_reaches_the_line = true;
};

TEST(ClientCausedLines, AFloodOfCallsWritesALineASecondThatCountsThemAll) {
    ServicesGateway gateway;
    const TestAgent agent = gateway.agent("acme", "red", "did:key:zFlooding");
    const auto channel = gateway.channel(true);
    const auto policy = popb::PolicyService::NewStub(channel);
    const auto audit = aupb::AuditService::NewStub(channel);
    const auto lifecycle = zpb::ZezuzLifecycleService::NewStub(channel);
    const auto open_streams = [&] { return gateway.totals().open_streams->held(); };

    const std::vector<Flood> floods = {
        {"an empty CheckAction without credentials", "failed to convert CheckActionRequest",
         "failed to convert CheckActionRequest", 1000, 4,
         [&] {
             grpc::ClientContext context;
             set_deadline(context);
             popb::CheckActionResponse response;
             const grpc::Status status = policy->CheckAction(&context, popb::CheckActionRequest(), &response);
             EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
             EXPECT_EQ(status.error_message(), "missing zezuz_id");
             return status.error_code() == grpc::StatusCode::INVALID_ARGUMENT;
         }},
        {"a StreamEvents message that does not decode", "stream_events receive error", "stream_events receive error",
         300, 2,
         [&] {
             // A length-delimited field announcing five bytes and carrying two.
             const std::string cut{'\x0a', '\x05', 'a', 'b'};
             const wire::testing::RawOutcome out =
                 wire::testing::RawCall::run(channel, kStreamEvents, {cut}, {{"x-vl-credential-token", agent.token}});
             EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INTERNAL);
             EXPECT_TRUE(out.status.error_message().starts_with("stream receive error: failed to decode"))
                 << out.status.error_message();
             return out.status.error_code() == grpc::StatusCode::INTERNAL;
         }},
        {"a StreamEvents opened and cancelled", "stream_events receive error", "stream_events receive error", 200, 1,
         [&] {
             grpc::ClientContext context;
             authenticate(context, agent);
             set_deadline(context);
             aupb::StreamEventsResponse response;
             auto writer = audit->StreamEvents(&context, &response);
             // Cancelled once its operation waits for the first message.
             EXPECT_TRUE(eventually([&] { return open_streams() == 1; }));
             context.TryCancel();
             EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
             EXPECT_TRUE(eventually([&] { return open_streams() == 0; }));
             return true;
         },
         false},
        {"a ControlStream opened again and again", "control stream opened",
         lifecycle::agent_log_key("control stream opened", agent.key), 200, 1,
         [&] {
             grpc::ClientContext context;
             set_deadline(context);
             zpb::ControlStreamRequest request;
             *request.mutable_zezuz_id() = agent.wire_id();
             request.set_credential_token(agent.token);
             auto reader = lifecycle->ControlStream(&context, request);
             reader->WaitForInitialMetadata();
             context.TryCancel();
             const grpc::StatusCode code = reader->Finish().error_code();
             // An earlier stream not yet gone away may still hold the agent's last place.
             EXPECT_TRUE(code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::RESOURCE_EXHAUSTED) << code;
             return code == grpc::StatusCode::CANCELLED;
         }},
    };

    for (const Flood& flood : floods) {
        SCOPED_TRACE(flood.name);
        // What an earlier flood of the same kind held back is carried by this one's first line.
        const std::uint64_t held_before = platform::log::limited().held_back(flood.key);
        platform::log::CaptureForTest capture;
        std::atomic<int> reached{0};
        // A kind writes a line a second at most: when an earlier flood of the same kind wrote its line less than a
        // second ago, this one's calls are only counted until that second is over. So each flood goes on past its
        // calls until a line of its kind is written (within a minute: nothing here asserts how fast).
        std::atomic<bool> line_written{false};
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        const auto more = [&](int i) {
            if (i < flood.calls / flood.threads) return true;
            if (!line_written && vl::testing::limited_lines(capture, flood.line).written > 0) line_written = true;
            return !line_written && std::chrono::steady_clock::now() < give_up;
        };
        const auto started = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < flood.threads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; more(i); ++i) {
                    if (flood.call()) ++reached;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        const auto elapsed = std::chrono::steady_clock::now() - started;
        const std::uint64_t held_after = platform::log::limited().held_back(flood.key);
        const vl::testing::LimitedLines lines = vl::testing::limited_lines(capture, flood.line);

        const auto seconds = static_cast<std::size_t>(elapsed / 1s);
        EXPECT_GE(lines.written, 1u);
        EXPECT_LE(lines.written, seconds + 1) << ::testing::PrintToString(capture.lines());
        // Every call that reached the line is in a written line's count or held back for the next one.
        if (flood.every_call_reaches_the_line) {
            EXPECT_EQ(lines.events() + held_after, static_cast<std::uint64_t>(reached.load()) + held_before);
            EXPECT_GT(reached.load(), flood.calls / 2);
        } else {
            EXPECT_LE(lines.events() + held_after, static_cast<std::uint64_t>(reached.load()) + held_before);
        }
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
