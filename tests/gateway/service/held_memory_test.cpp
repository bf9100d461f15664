// What calls that last hold of the bound on requests in progress, served over gRPC: an open stream holds nothing of its
// request once it has started, however its request was padded; a decision waiting for a human holds what it keeps
// (its request as decoded and converted, its redacted copy and line, its state), as a held charge that gives the rest
// back and never takes the share kept for small requests. Beside idle padded streams of every kind from several
// agents and beside the largest calls waiting for a human, an agent's small and largest checks are answered; a wait's
// held charge goes whichever way the wait ends (a decision, the client's deadline, cancellation or dropped connection,
// the gateway's stop).

#include <gtest/gtest.h>

#include <grpcpp/create_channel.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decision_gateway.h"
#include "gateway/src/wire/request_memory.h"
#include "heap_peak.h"
#include "services_gateway.h"

#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace ppb = ::velmora::policy::v1;
namespace apb = ::velmora::approval::v1;
namespace ipb = ::velmora::gateway::v1;
namespace zpb = ::velmora::zezuz::v1;
using namespace std::chrono_literals;

/// The largest request message the gateway reads.
constexpr std::size_t kLargest = 4 * 1024 * 1024;

/// Polls `condition` for up to ten seconds.
template <class F>
bool eventually(F condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

/// `message` with one field its type does not know, of `bytes` bytes: what an idle client pads a request with.
template <class M>
M padded(M message, std::size_t bytes) {
    message.GetReflection()->MutableUnknownFields(&message)->AddLengthDelimited(2000, std::string(bytes, 'x'));
    return message;
}

/// Tool arguments of about `size` bytes: `head` and a padding text, without findings.
std::string args_of(std::size_t size, const std::string& head = "") {
    const std::string open = "{" + head + R"("pad":")";
    return open + std::string(size > open.size() + 2 ? size - open.size() - 2 : 0, 'x') + "\"}";
}

/// A CheckAction of an unregistered agent whose message takes `bytes` bytes on the wire: the largest one the gateway
/// reads when `bytes` is kLargest, the smallest with `head` (its arguments' members, each followed by a comma) when 0.
ppb::CheckActionRequest check_of(const std::string& did, const std::string& tool, std::size_t bytes,
                                 const std::string& head = "") {
    if (bytes == 0) return tool_call(Agent{"", "", did, ""}, tool, "{" + head.substr(0, head.size() - 1) + "}");
    ppb::CheckActionRequest request = tool_call(Agent{"", "", did, ""}, tool, "");
    std::size_t args = bytes - request.ByteSizeLong();
    for (;;) {  // the lengths around the arguments grow with them
        request.mutable_context()->mutable_tool_call()->set_args_json(args_of(args, head));
        const std::size_t size = request.ByteSizeLong();
        if (size <= bytes) return request;
        args -= size - bytes;
    }
}

/// A stream kept open until the test ends it.
struct OpenStream {
    std::shared_ptr<void> stub;
    std::shared_ptr<grpc::ClientContext> context;
    std::function<grpc::Status()> finish;
};

template <class Stub, class Reader>
OpenStream kept_open(std::unique_ptr<Stub> stub, std::shared_ptr<grpc::ClientContext> context,
                     std::unique_ptr<Reader> reader) {
    // Started once its head has come: the gateway answers a stream's head when its operation has returned the stream.
    reader->WaitForInitialMetadata();
    std::shared_ptr<Reader> held(std::move(reader));
    return OpenStream{std::shared_ptr<void>(std::move(stub)), context, [held] { return held->Finish(); }};
}

/// Ends every stream as a client that goes away does.
void close_all(std::vector<OpenStream>& streams) {
    for (auto& stream : streams) stream.context->TryCancel();
    for (auto& stream : streams) (void)stream.finish();
    streams.clear();
}

/// Calls of `check_of` waiting for a human, each on its own thread and channel.
class HeldCalls {
public:
    HeldCalls(std::function<std::shared_ptr<grpc::Channel>()> channel, std::function<std::size_t()> pending)
        : channel_(std::move(channel)), pending_(std::move(pending)) {}
    ~HeldCalls() { EXPECT_TRUE(answers_.empty()) << "held calls left unanswered"; }

    /// Starts `n` calls of `bytes` each needing approval, and waits until they all wait.
    void hold(int n, std::size_t bytes, std::chrono::seconds deadline = 120s) {
        const std::size_t before = pending_();
        for (int i = 0; i < n; ++i) {
            const int number = count_++;
            answers_.push_back(std::async(std::launch::async, [this, number, bytes, deadline] {
                auto stub = ppb::PolicyService::NewStub(channel_());
                return check(*stub, check_of("did:key:zHeld" + std::to_string(number), "deploy", bytes,
                                             R"("env":"prod",)"),
                             deadline);
            }));
            // One at a time: each is counted at its whole size until it waits.
            ASSERT_TRUE(eventually([&] { return pending_() == before + static_cast<std::size_t>(i) + 1; }))
                << "call " << i << " of " << n << " never waited";
        }
    }
    /// Starts one call of `bytes` needing approval: nullopt once it waits, or its answer when it ended instead.
    std::optional<Answer> hold_one(std::size_t bytes) {
        const std::size_t before = pending_();
        const int number = count_++;
        auto answer = std::async(std::launch::async, [this, number, bytes] {
            auto stub = ppb::PolicyService::NewStub(channel_());
            return check(*stub, check_of("did:key:zHeld" + std::to_string(number), "deploy", bytes, R"("env":"prod",)"),
                         120s);
        });
        const bool ended = eventually([&] {
            return pending_() > before || answer.wait_for(0ms) == std::future_status::ready;
        });
        EXPECT_TRUE(ended) << "call " << number << " neither waited nor ended";
        if (answer.wait_for(0ms) == std::future_status::ready && pending_() == before) return answer.get();
        answers_.push_back(std::move(answer));
        return std::nullopt;
    }
    /// The answers of every call started, once the test has ended their waits.
    std::vector<Answer> answers() {
        std::vector<Answer> out;
        for (auto& answer : answers_) out.push_back(answer.get());
        answers_.clear();
        return out;
    }

private:
    std::function<std::shared_ptr<grpc::Channel>()> channel_;
    std::function<std::size_t()> pending_;
    std::vector<std::future<Answer>> answers_;
    int count_ = 0;
};

void approve_every_pending(runtime::ApprovalQueue& queue) {
    for (const auto& pending : queue.list_pending()) {
        ASSERT_TRUE(queue.decide(pending.id, runtime::ApprovalDecision::approved("tester")).has_value());
    }
}

/// A small and the largest CheckAction of an agent that asks nothing needing a human, and both answered.
void honest_checks_answered(ppb::PolicyService::Stub& stub, const std::string& who) {
    const Answer small = check(stub, tool_call(Agent{"", "", "did:key:zHonest" + who, ""}, "search", R"({"note":"hello"})"));
    ASSERT_TRUE(small.status.ok()) << who << ": " << small.status.error_message();
    EXPECT_EQ(small.response.decision(), ppb::DECISION_ALLOW) << who;
    const Answer largest = check(stub, check_of("did:key:zHonest" + who, "search", kLargest), 60s);
    ASSERT_TRUE(largest.status.ok()) << who << ": " << largest.status.error_message();
    EXPECT_EQ(largest.response.decision(), ppb::DECISION_ALLOW) << who;
}

TEST(HeldMemoryTest, IdlePaddedStreamsFromSeveralAgentsHoldNothingAndHonestCallsAreAnswered) {
    ServicesGatewayOptions options;
    options.transport.request_memory = {.total = 80'000'000, .wait = 500ms};
    ServicesGateway gateway(options);
    const auto& memory = gateway.request_memory();
    std::vector<TestAgent> agents;
    for (int i = 0; i < 5; ++i) agents.push_back(gateway.agent("acme", "red", "did:key:zIdle" + std::to_string(i)));

    // 33 streams whose requests are each padded to the largest message: counted while they start at 12.6 MB each, far
    // past the 80 MB together, they hold nothing once started.
    const std::size_t pad = kLargest - 1024;
    std::vector<OpenStream> streams;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t a = 0; a < agents.size(); ++a) {
            const TestAgent& agent = agents[a];
            const std::string name = agent.did + "/" + std::to_string(round);
            {
                auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
                auto context = std::make_shared<grpc::ClientContext>();
                authenticate(*context, agent);
                ppb::OpControlSubscribeRequest request;
                *request.mutable_zezuz_id() = agent.wire_id();
                auto reader = stub->OpControlStream(context.get(), padded(request, pad));
                streams.push_back(kept_open(std::move(stub), context, std::move(reader)));
            }
            {
                auto stub = ipb::InvalidationService::NewStub(gateway.channel(true));
                auto context = std::make_shared<grpc::ClientContext>();
                authenticate(*context, agent);
                auto stream = stub->Subscribe(context.get());
                ipb::SubscribeRequest first;
                first.set_velmora_id(name);
                first.mutable_initial()->set_last_seq_seen(0);
                ASSERT_TRUE(stream->Write(padded(first, pad))) << name;
                streams.push_back(kept_open(std::move(stub), context, std::move(stream)));
            }
            if (round == 0) {
                auto stub = zpb::ZezuzLifecycleService::NewStub(gateway.channel(true));
                auto context = std::make_shared<grpc::ClientContext>();
                zpb::ControlStreamRequest request;
                *request.mutable_zezuz_id() = agent.wire_id();
                request.set_credential_token(agent.token);
                auto reader = stub->ControlStream(context.get(), padded(request, pad));
                streams.push_back(kept_open(std::move(stub), context, std::move(reader)));
            }
            if (a < 2) {
                for (int w = 0; w < 2; ++w) {
                    auto stub = apb::ApprovalService::NewStub(gateway.channel(true));
                    auto context = std::make_shared<grpc::ClientContext>();
                    authenticate(*context, agent);
                    auto reader = stub->WatchApprovals(context.get(), padded(apb::WatchApprovalsRequest(), pad));
                    streams.push_back(kept_open(std::move(stub), context, std::move(reader)));
                }
            }
        }
    }
    ASSERT_EQ(streams.size(), 33u);
    EXPECT_TRUE(eventually([&] { return gateway.open_stream_calls() == 33 && memory->in_use() == 0; }))
        << "open " << gateway.open_stream_calls() << ", in use " << memory->in_use();
    EXPECT_EQ(memory->held(), 0u);

    auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
    honest_checks_answered(*stub, "Beside");

    // An honest client beside them: a channel made ready and called 15 s later, idle between its calls, and its
    // largest request.
    auto channel = grpc::CreateChannel(gateway.unix_target(), grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 10s));
    std::this_thread::sleep_for(15s);
    auto honest = ppb::PolicyService::NewStub(channel);
    honest_checks_answered(*honest, "Later");
    std::this_thread::sleep_for(3s);
    honest_checks_answered(*honest, "Again");
    EXPECT_EQ(gateway.open_stream_calls(), 33u);

    close_all(streams);
    EXPECT_TRUE(eventually([&] { return gateway.open_stream_calls() == 0 && memory->in_use() == 0; }));
}

/// The decision path with the default bound (256 MB) and its approval queue.
class WaitingCalls : public ::testing::Test {
protected:
    explicit WaitingCalls(wire::RequestMemorySettings settings = {.total = wire::kDefaultRequestMemory, .wait = 1s})
        : gateway(DecisionGatewayOptions{.request_memory = settings}),
          memory(gateway.dispatch()->request_memory()),
          held(
              [this] {
                  return grpc::CreateChannel(gateway.unix_target(), grpc::InsecureChannelCredentials());
              },
              [this] { return gateway.approvals()->list_pending().size(); }) {}

    void TearDown() override {
        gateway.stop_waits();
        (void)held.answers();
    }

    /// Approves every waiting call; each is answered with an allow.
    void approve_all() {
        approve_every_pending(*gateway.approvals());
        for (const Answer& answer : held.answers()) {
            EXPECT_TRUE(answer.status.ok()) << answer.status.error_message();
            EXPECT_EQ(answer.response.decision(), ppb::DECISION_ALLOW);
        }
        EXPECT_TRUE(eventually([&] { return memory->in_use() == 0; })) << memory->in_use();
        EXPECT_EQ(memory->held(), 0u);
    }

    DecisionGateway gateway;
    std::shared_ptr<wire::RequestMemory> memory;
    HeldCalls held;
};

TEST_F(WaitingCalls, TheLargestCallsWaitingForAHumanLeaveRoomForHonestCalls) {
    auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
    // Three of the largest calls waiting: counted at 59 MB each while decided, they keep their request as decoded and
    // converted, 8.4 MB each.
    held.hold(3, kLargest);
    EXPECT_EQ(memory->in_use(), memory->held());
    EXPECT_LT(memory->held(), 3 * 10'000'000u);
    EXPECT_GT(memory->held(), 3 * 2 * (kLargest - 1024));
    honest_checks_answered(*stub, "BesideThree");
    approve_all();

    // 26 waiting calls with 18.3 MB of requests: 255 MB counted while decided, 37 MB kept.
    held.hold(26, 700'000);
    EXPECT_EQ(memory->in_use(), memory->held());
    EXPECT_LT(memory->held(), 26 * 2 * 760'000u);
    honest_checks_answered(*stub, "BesideMany");
    approve_all();
}

/// A bound of 64 MB, for calls of 1 MB: each counted at 14 MB while it is decided, and keeping 2.1 MB while it waits.
class WaitingCallsOfOneMegabyte : public WaitingCalls {
protected:
    WaitingCallsOfOneMegabyte() : WaitingCalls({.total = 64'000'000, .wait = 500ms}) {}
};

TEST_F(WaitingCallsOfOneMegabyte, LargeCallsWaitAsRoomAllows) {
    auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
    constexpr std::size_t kBytes = 1'000'000;
    const std::size_t limit = 64'000'000 - 64'000'000 / 8;
    const std::size_t cost = 14 * kBytes + wire::kDecisionBytes + 64 * wire::kListedFindingBytes;
    // Each waits once it has been decided; until then it is counted whole. So calls keep coming while the room of one
    // being decided is there beside those waiting, and then the next is refused.
    int waiting = 0;
    while (memory->held() + cost <= limit && waiting < 40) {
        ASSERT_EQ(held.hold_one(kBytes), std::nullopt) << "call " << waiting;
        ++waiting;
    }
    EXPECT_GE(waiting, 18);  // 2.1 MB each of the 41 MB that leave room for one more being decided
    EXPECT_EQ(memory->in_use(), memory->held());
    const Answer refused = check(*stub, check_of("did:key:zMore", "deploy", kBytes, R"("env":"prod",)"));
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.status.error_message();
    // Small calls are answered beside them.
    const Answer small = check(*stub, tool_call(Agent{"", "", "did:key:zSmall", ""}, "search", "{}"));
    ASSERT_TRUE(small.status.ok()) << small.status.error_message();
    EXPECT_EQ(small.response.decision(), ppb::DECISION_ALLOW);
    // One decided: its room takes the next large call.
    const auto pending = gateway.approvals()->list_pending();
    ASSERT_TRUE(gateway.approvals()->decide(pending.front().id, runtime::ApprovalDecision::approved("tester")).has_value());
    EXPECT_TRUE(eventually([&] { return memory->in_use() == memory->held() && memory->held() + cost <= limit; }));
    const Answer large = check(*stub, check_of("did:key:zMore", "search", kBytes), 60s);
    ASSERT_TRUE(large.status.ok()) << large.status.error_message();
    EXPECT_EQ(large.response.decision(), ppb::DECISION_ALLOW);
    approve_all();
}

TEST_F(WaitingCalls, AWaitsHeldChargeGoesWhicheverWayTheWaitEnds) {
    auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
    const auto waiting = [&](grpc::ClientContext& context) {
        return std::async(std::launch::async, [&] {
            Answer out;
            out.status = stub->CheckAction(&context, check_of("did:key:zEnds", "deploy", 1'000'000, R"("env":"prod",)"),
                                           &out.response);
            return out;
        });
    };
    const auto waits = [&] { return gateway.approvals()->list_pending().size() == 1 && memory->held() > 0; };
    const auto gone = [&] { return memory->in_use() == 0 && memory->held() == 0; };

    {  // the client's deadline
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 3s);
        auto answer = waiting(context);
        ASSERT_TRUE(eventually(waits));
        EXPECT_EQ(answer.get().status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
        EXPECT_TRUE(eventually(gone)) << memory->in_use() << " " << memory->held();
    }
    {  // the client's cancellation
        grpc::ClientContext context;
        auto answer = waiting(context);
        ASSERT_TRUE(eventually(waits));
        context.TryCancel();
        EXPECT_EQ(answer.get().status.error_code(), grpc::StatusCode::CANCELLED);
        EXPECT_TRUE(eventually(gone)) << memory->in_use() << " " << memory->held();
    }
    {  // a decision
        grpc::ClientContext context;
        auto answer = waiting(context);
        ASSERT_TRUE(eventually(waits));
        approve_every_pending(*gateway.approvals());
        EXPECT_TRUE(answer.get().status.ok());
        EXPECT_TRUE(eventually(gone)) << memory->in_use() << " " << memory->held();
    }
    {  // the client's process killed while it waits: its connection drops
        const fs::path file = gateway.audit_file().parent_path().parent_path() / "dropped.bin";
        std::ofstream(file, std::ios::binary)
            << check_of("did:key:zDropped", "deploy", 1'000'000, R"("env":"prod",)").SerializeAsString();
        const std::string client =
            (fs::path(VL_DECISION_PYTHON_CLIENT).parent_path() / "raw_call_client.py").string();
        const std::string command = "timeout -s KILL 5 /usr/bin/python3 " + client + " " + gateway.unix_target() +
                                    " /velmora.policy.v1.PolicyService/CheckAction " + file.string() + " /dev/null 120";
        FILE* process = ::popen(command.c_str(), "r");
        ASSERT_NE(process, nullptr);
        ASSERT_TRUE(eventually(waits));
        ::pclose(process);  // returns once the process is killed
        EXPECT_TRUE(eventually(gone)) << memory->in_use() << " " << memory->held();
        EXPECT_TRUE(gateway.approvals()->list_pending().empty());
    }
    {  // the gateway's stop
        grpc::ClientContext context;
        auto answer = waiting(context);
        ASSERT_TRUE(eventually(waits));
        gateway.stop_waits();
        const Answer stopped = answer.get();
        EXPECT_EQ(stopped.status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(stopped.status.error_message(), "the gateway is stopping");
        EXPECT_TRUE(eventually(gone)) << memory->in_use() << " " << memory->held();
    }
}

/// A bound of 2 MB: a waiting call of a small request is counted in the share kept for small requests (31 KB a request
/// at most) until it waits, and keeps its request, its decision's state and its wait's (48 KiB) while it waits.
class SmallWaits : public WaitingCalls {
protected:
    SmallWaits() : WaitingCalls({.total = 2'000'000, .wait = 300ms}) {}
};

TEST_F(SmallWaits, WaitingCallsNeverTakeTheShareKeptForSmallRequests) {
    auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
    // Waits until their held charges fill what large requests may take (1.75 MB): the next would take the small
    // requests' share, and is refused with nothing filed.
    const std::size_t limit = 2'000'000 - 2'000'000 / 8;
    std::optional<Answer> refused;
    int waiting = 0;
    for (; waiting < 400 && !refused; ++waiting) refused = held.hold_one(0);
    ASSERT_TRUE(refused.has_value());
    EXPECT_GT(waiting, 25);
    EXPECT_LE(memory->held(), limit);
    EXPECT_GT(memory->held() + wire::kDecisionBytes + wire::kWaitBytes + 4096, limit);
    EXPECT_EQ(refused->status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused->status.error_message();
    EXPECT_EQ(refused->status.error_message().rfind("the gateway's memory for requests in progress is taken (2 MB, "
                                                    "VL_REQUEST_MEMORY_MB): this request would take ",
                                                    0),
              0u)
        << refused->status.error_message();
    EXPECT_EQ(gateway.approvals()->list_pending().size(), static_cast<std::size_t>(waiting - 1));
    // Small calls are answered in the share kept for them, however many wait.
    for (int i = 0; i < 20; ++i) {
        const Answer small = check(*stub, tool_call(Agent{"", "", "did:key:zSmall" + std::to_string(i), ""}, "search",
                                                    R"({"q":"weather"})"));
        ASSERT_TRUE(small.status.ok()) << small.status.error_message();
        EXPECT_EQ(small.response.decision(), ppb::DECISION_ALLOW);
    }
    approve_all();
}

TEST_F(WaitingCalls, AWaitingCallIsChargedWhatItKeeps) {
    if (!HeapPeak::install()) GTEST_SKIP() << "the heap is measured in the sanitizer build only";
    const std::string client = (fs::path(VL_DECISION_PYTHON_CLIENT).parent_path() / "raw_call_client.py").string();
    auto stub = ppb::PolicyService::NewStub(gateway.channel(true));
    ASSERT_TRUE(check(*stub, tool_call(Agent{"", "", "did:key:zFirst", ""}, "search", "{}")).status.ok());

    struct Figures {
        double kept = 0;     // what the heap grew by, per waiting call
        double charged = 0;  // the held charge, per waiting call
    };
    // Calls of `bytes` from one client on one connection, sent from a process of its own (so that this process holds
    // only the gateway's heap). Both figures are read once every call waits, none of them still arriving: with all of
    // them waiting, and again once all but one were approved and answered. What the connection costs the framework
    // stays between the two, and each call let go gives back what a waiting call keeps.
    const auto measure = [&](std::size_t bytes) {
        constexpr int kCalls = 5;
        const fs::path file = gateway.audit_file().parent_path().parent_path() / "held.bin";
        std::ofstream(file, std::ios::binary)
            << check_of("did:key:zKept", "deploy", bytes, R"("env":"prod",)").SerializeAsString();
        const std::string command = "/usr/bin/python3 " + client + " " + gateway.unix_target() +
                                    " /velmora.policy.v1.PolicyService/CheckAction " + file.string() +
                                    " /dev/null 120 - " + std::to_string(kCalls);
        FILE* process = ::popen(command.c_str(), "r");
        EXPECT_NE(process, nullptr);
        const auto settled = [&](std::size_t n) {
            return eventually([&] {
                return gateway.approvals()->list_pending().size() == n && memory->in_use() == memory->held();
            });
        };
        Figures out;
        EXPECT_TRUE(settled(kCalls));
        std::this_thread::sleep_for(300ms);
        const std::int64_t all = HeapPeak::live();
        const std::size_t all_charged = memory->held();
        const auto pending = gateway.approvals()->list_pending();
        for (std::size_t i = 0; i + 1 < pending.size(); ++i) {
            const auto approved = runtime::ApprovalDecision::approved("tester");
            EXPECT_TRUE(gateway.approvals()->decide(pending[i].id, approved).has_value());
        }
        EXPECT_TRUE(settled(1));
        std::this_thread::sleep_for(300ms);
        out.kept = static_cast<double>(all - HeapPeak::live()) / (kCalls - 1);
        out.charged = static_cast<double>(all_charged - memory->held()) / (kCalls - 1);
        approve_every_pending(*gateway.approvals());
        char line[256];
        int answered = 0;
        while (process != nullptr && std::fgets(line, sizeof line, process) != nullptr) {
            EXPECT_EQ(std::string(line), "OK\n");
            ++answered;
        }
        if (process != nullptr) ::pclose(process);
        EXPECT_EQ(answered, kCalls);
        EXPECT_TRUE(eventually([&] { return memory->in_use() == 0 && memory->held() == 0; }));
        std::printf("a call of %zu bytes waiting for a human keeps %.0f bytes of heap, its held charge %.0f bytes\n",
                    bytes, out.kept, out.charged);
        return out;
    };
    // The charge is what the call keeps: its request as decoded, the text it judged as converted, its decision's state
    // and its wait's. The two allowances (wire::kDecisionBytes, wire::kWaitBytes) are measured on the release build
    // (bench/decision/batch_memory.py, held scenarios with the heap meter); this debug build's frames differ, and the
    // framework's buffers for a connection come and go, by up to some tens of KB.
    for (const std::size_t bytes : {std::size_t{100'000}, std::size_t{1'100'000}}) {
        const Figures figures = measure(bytes);
        EXPECT_NEAR(figures.charged, figures.kept, 0.05 * figures.kept + 96 * 1024) << bytes;
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
