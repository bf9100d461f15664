// What decisions take in memory, on the whole decision path served over gRPC: a request holding the most findings a
// request can hold stays within the memory and audit line its size allows, with every finding redacted and those left
// out of the list counted in its line; and the bound on all requests in progress refuses what does not fit with
// status 8 and a text that says why, answers what fits (an agent's ordinary check beside a flood of the largest
// requests included), leaves no trace of a refused call, and ends a wait for room at the call's deadline, its
// cancellation and the gateway's stop.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>


#include "core/audit.h"
#include "decision_gateway.h"
#include "gateway/src/audit/verify.h"
#include "gateway/src/wire/request_memory.h"
#include "heap_peak.h"
#include "security/scanner.h"

namespace vl::gateway::service::testing {
namespace {

namespace ppb = ::velmora::policy::v1;
using namespace std::chrono_literals;

constexpr std::string_view kDenseMail = "a@b.co ";
/// The audit line of a decision is at most this many times its request's size, plus kLineOverhead: its redacted copy
/// of the scanned text, escaped as JSON (a control character takes six bytes), with the listed findings and the
/// decision's own members.
constexpr std::size_t kLineMultiple = 6;
constexpr std::size_t kLineOverhead = 16384;

/// Tool arguments of about `size` bytes: a JSON object whose one text is `word` over and over.
std::string dense_args(std::string_view word, std::size_t size) {
    std::string out = R"({"t":")";
    while (out.size() + word.size() + 2 <= size) out.append(word);
    out.append("\"}");
    return out;
}

ppb::CheckActionRequest unregistered_call(const std::string& did, const std::string& tool, const std::string& args) {
    return tool_call(Agent{"", "", did, ""}, tool, args);
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t occurrences(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

/// Runs a shell command and returns the first line it prints.
std::string first_line_of(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out.substr(0, out.find('\n'));
}


TEST(DecisionMemoryTest, TheMostFindingsARequestCanHoldStayWithinItsStatedMultiples) {
    DecisionGateway gateway;
    // The densest findings the scanner reports: a mail address every seven bytes, filling a 4 MiB request.
    const std::string args = dense_args(kDenseMail, wire::detail::kMaxDecodedMessageSize - 128);
    const ppb::CheckActionRequest request = unregistered_call("did:key:zDense", "search", args);
    const std::string body = request.SerializeAsString();
    ASSERT_LE(body.size(), wire::detail::kMaxDecodedMessageSize);
    const std::size_t found = security::CredentialScanner().scan_spans(args).size();
    ASSERT_GT(found, body.size() / 8);

    const fs::path request_file = gateway.audit_file().parent_path().parent_path() / "request.bin";
    const fs::path response_file = gateway.audit_file().parent_path().parent_path() / "response.bin";
    {
        std::ofstream out(request_file, std::ios::binary);
        out << body;
    }
    const std::string client = (fs::path(VL_DECISION_PYTHON_CLIENT).parent_path() / "raw_call_client.py").string();
    const std::string command = "/usr/bin/python3 " + client + " " + gateway.unix_target() +
                                " /velmora.policy.v1.PolicyService/CheckAction " + request_file.string() + " " +
                                response_file.string() + " 600";

    // A first small call sets up what every call shares (threads, buffers, the writer's files).
    ASSERT_TRUE(check(*ppb::PolicyService::NewStub(gateway.channel(true)),
                      unregistered_call("did:key:zDense", "search", dense_args(kDenseMail, 4096)))
                    .status.ok());

#if defined(__SANITIZE_ADDRESS__)
    ASSERT_TRUE(HeapPeak::install());
    const std::int64_t before = HeapPeak::reset();
#endif
    ASSERT_EQ(first_line_of(command), "OK");
#if defined(__SANITIZE_ADDRESS__)
    const std::int64_t grew = HeapPeak::peak() - before;
    std::printf("one %zu-byte request with %zu findings: the gateway's heap grew by %lld bytes at its peak, %.2f "
                "times the request\n",
                body.size(), found, static_cast<long long>(grew), static_cast<double>(grew) / body.size());
    const auto& row = *wire::method_memory("/velmora.policy.v1.PolicyService/CheckAction");
    EXPECT_LE(static_cast<std::size_t>(grew),
              wire::request_cost(row, {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, 0));
#endif

    ppb::CheckActionResponse response;
    ASSERT_TRUE(response.ParseFromString(text_of(response_file)));
    EXPECT_EQ(response.decision(), ppb::DECISION_REDACT);
    EXPECT_EQ(static_cast<std::size_t>(response.redaction().fields_size()), engine::kMaxListedFindings);

    gateway.shutdown();
    const auto lines = lines_of(gateway.audit_file());
    ASSERT_EQ(lines.size(), 2u);
    const std::string& line = lines.back();
    std::printf("its audit line: %zu bytes, %.2f per request byte\n", line.size(),
                static_cast<double>(line.size()) / body.size());
    EXPECT_LE(line.size(), kLineMultiple * body.size() + kLineOverhead);

    auto parsed = core::parse_audit_json(line);
    ASSERT_TRUE(std::holds_alternative<core::AuditEntry>(parsed));
    const auto& entry = std::get<core::AuditEntry>(parsed);
    EXPECT_EQ(entry.event_type, core::AuditEventType::CredentialLeakBlocked);
    ASSERT_EQ(entry.credential_findings.size(), engine::kMaxListedFindings);
    const auto payload = nlohmann::json::parse(entry.payload);
    EXPECT_EQ(payload.at("credential_findings_omitted").get<std::uint64_t>(), found - engine::kMaxListedFindings);
    // Every finding is redacted, the listed ones and those left out alike: no address is left.
    ASSERT_TRUE(entry.redacted_payload);
    EXPECT_EQ(occurrences(*entry.redacted_payload, "[REDACTED:EmailAddress]"), found);
    EXPECT_EQ(entry.redacted_payload->find('@'), std::string::npos);
    // The trail reads and verifies as every trail does.
    const auto verified = audit::verify_audit_chain(text_of(gateway.audit_file()));
    EXPECT_TRUE(std::holds_alternative<audit::AuditChainSummary>(verified));
}

/// A gateway whose requests in progress may take 12 MB together: three requests of 540,000 bytes held by a human keep
/// 1.2 MB each (their request as decoded and converted, their decision's and their wait's state), and leave no room
/// for a fourth of their size, counted at 7.6 MB while it is decided (large requests take 10.5 MB at most); plenty
/// for small ones.
class AtTheTotal : public ::testing::Test {
protected:
    static constexpr std::size_t kTotal = 12'000'000;
    static constexpr std::size_t kPadding = 540'000;

    explicit AtTheTotal(std::chrono::milliseconds wait = 300ms)
        : gateway(DecisionGatewayOptions{.request_memory = {.total = kTotal, .wait = wait}}),
          stub(ppb::PolicyService::NewStub(gateway.channel(true))) {}

    static std::string padded(const std::string& head) {
        return R"({)" + head + R"("pad":")" + std::string(kPadding, 'x') + R"("})";
    }

    /// Three calls waiting for a human, one after another (each is counted whole until it waits), each holding what it
    /// keeps while it waits.
    void hold_three() {
        for (std::size_t i = 0; i < 3; ++i) {
            held.push_back(std::async(std::launch::async, [this, i] {
                auto own = ppb::PolicyService::NewStub(gateway.channel(true));
                return check(*own,
                             unregistered_call("did:key:zHeld" + std::to_string(i), "deploy", padded(R"("env":"prod",)")),
                             60s);
            }));
            for (int n = 0; n < 1000 && gateway.approvals()->list_pending().size() < i + 1; ++n) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(gateway.approvals()->list_pending().size(), i + 1);
        }
        memory = gateway.dispatch()->request_memory();
        for (int n = 0; n < 1000 && memory->in_use() != memory->held(); ++n) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(memory->in_use(), memory->held());
        ASSERT_GT(memory->held(), 3 * 2 * kPadding);
    }

    void approve_all() {
        for (const auto& pending : gateway.approvals()->list_pending()) {
            ASSERT_TRUE(gateway.approvals()->decide(pending.id, runtime::ApprovalDecision::approved("tester")).has_value());
        }
        for (auto& answer : held) {
            const Answer got = answer.get();
            EXPECT_TRUE(got.status.ok()) << got.status.error_message();
            EXPECT_EQ(got.response.decision(), ppb::DECISION_ALLOW);
        }
        held.clear();
    }

    DecisionGateway gateway;
    std::unique_ptr<ppb::PolicyService::Stub> stub;
    std::vector<std::future<Answer>> held;
    std::shared_ptr<wire::RequestMemory> memory;
};

TEST_F(AtTheTotal, CallsBeyondItAreRefusedAndSayWhyCallsWithinItAreAnswered) {
    hold_three();
    const std::size_t lines_before = lines_of(gateway.audit_file()).size();

    // Past the total: refused once the wait for room has ended, with the reason, and with no trace.
    const Answer refused = check(*stub, unregistered_call("did:key:zCaller", "limited", padded("")));
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    const std::string prefix = "the gateway's memory for requests in progress is taken (12 MB, VL_REQUEST_MEMORY_MB): "
                               "this request would take ";
    EXPECT_EQ(refused.status.error_message().rfind(prefix, 0), 0u) << refused.status.error_message();
    EXPECT_NE(refused.status.error_message().find(" MB; try again shortly"), std::string::npos);
    EXPECT_EQ(memory->waiting(), 0u);
    EXPECT_EQ(lines_of(gateway.audit_file()).size(), lines_before);

    // Within it: an ordinary check is answered at once, in the share kept for small requests.
    const Answer small = check(*stub, unregistered_call("did:key:zCaller", "search", "{}"));
    ASSERT_TRUE(small.status.ok()) << small.status.error_message();
    EXPECT_EQ(small.response.decision(), ppb::DECISION_ALLOW);

    // The refused call took no rate-limit token: the caller's one call an hour of `limited` is still there.
    const Answer first = check(*stub, unregistered_call("did:key:zCaller", "limited", "{}"));
    ASSERT_TRUE(first.status.ok());
    EXPECT_EQ(first.response.decision(), ppb::DECISION_ALLOW);
    const Answer second = check(*stub, unregistered_call("did:key:zCaller", "limited", "{}"));
    ASSERT_TRUE(second.status.ok());
    EXPECT_EQ(second.response.reason(), "rate limit exceeded");

    // Room given back by the answered calls takes the large call again.
    approve_all();
    // An answer reaches its caller a moment before the server is done with its call and gives its room back.
    for (int i = 0; i < 500 && memory->in_use() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(memory->in_use(), 0u);
    const Answer large = check(*stub, unregistered_call("did:key:zCaller", "search", padded("")));
    ASSERT_TRUE(large.status.ok()) << large.status.error_message();
    EXPECT_EQ(large.response.decision(), ppb::DECISION_ALLOW);

    // A request larger than the bound allows one request is refused at once.
    const std::string huge(kTotal / 12, 'x');
    const Answer too_large = check(*stub, unregistered_call("did:key:zCaller", "search", R"({"pad":")" + huge + "\"}"));
    EXPECT_EQ(too_large.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(too_large.status.error_message().find("more than the gateway's bound on requests in progress allows one "
                                                    "request (11 MB of 12 MB, VL_REQUEST_MEMORY_MB)"),
              std::string::npos)
        << too_large.status.error_message();
}

/// As AtTheTotal, but a call waits for room for as long as the test needs: only its cancellation ends the wait.
class WaitingForRoom : public AtTheTotal {
protected:
    WaitingForRoom() : AtTheTotal(60s) {}

    /// A large call started on its own thread, once it waits for room.
    std::future<Answer> waiting_call(grpc::ClientContext& context) {
        auto answer = std::async(std::launch::async, [this, &context] {
            Answer out;
            out.status = stub->CheckAction(&context, unregistered_call("did:key:zWaiting", "search", padded("")),
                                           &out.response);
            return out;
        });
        for (int i = 0; i < 1000 && memory->waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(memory->waiting(), 1u);
        return answer;
    }

    void TearDown() override {
        gateway.stop_waits();
        for (auto& answer : held) (void)answer.get();
    }
};

TEST_F(WaitingForRoom, EndsAtTheCallsDeadline) {
    hold_three();
    const std::size_t in_use = memory->in_use();
    const Answer late = check(*stub, unregistered_call("did:key:zWaiting", "search", padded("")), 300ms);
    EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    for (int i = 0; i < 500 && memory->waiting() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(memory->waiting(), 0u);
    EXPECT_EQ(memory->in_use(), in_use);
}

TEST_F(WaitingForRoom, EndsWhenTheClientCancels) {
    hold_three();
    const std::size_t in_use = memory->in_use();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto answer = waiting_call(context);
    context.TryCancel();
    EXPECT_EQ(answer.get().status.error_code(), grpc::StatusCode::CANCELLED);
    for (int i = 0; i < 500 && memory->waiting() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(memory->waiting(), 0u);
    EXPECT_EQ(memory->in_use(), in_use);
}

TEST_F(WaitingForRoom, EndsAtTheGatewaysStop) {
    hold_three();
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 60s);
    auto answer = waiting_call(context);
    gateway.dispatch()->end_streams(wire::Status::error(wire::code::kUnavailable, std::string(wire::kStopping)));
    const Answer stopped = answer.get();
    EXPECT_EQ(stopped.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(stopped.status.error_message(), "the gateway is stopping");
    EXPECT_EQ(memory->waiting(), 0u);
}

TEST(DecisionMemoryFloodTest, AnAgentsOrdinaryChecksAreAnsweredBesideAFloodOfTheLargestRequests) {
    // Room for one large request at a time: the flood is refused as it comes, the ordinary checks never are.
    DecisionGateway gateway(DecisionGatewayOptions{.request_memory = {.total = 24'000'000, .wait = 50ms}});
    const std::string flood_args = dense_args(kDenseMail, 1 << 20);
    std::atomic<bool> flooding{true};
    std::mutex mutex;
    std::set<std::string> flood_statuses;
    std::atomic<int> flood_calls{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 8; ++t) {
        flood.emplace_back([&, t] {
            auto own = ppb::PolicyService::NewStub(
                grpc::CreateChannel(gateway.unix_target(), grpc::InsecureChannelCredentials()));
            for (int i = 0; i < 4 && flooding; ++i) {
                const Answer got = check(*own, unregistered_call("did:key:zFlood" + std::to_string(t), "search",
                                                                 flood_args),
                                         120s);
                flood_calls.fetch_add(1);
                std::lock_guard lock(mutex);
                flood_statuses.insert(std::to_string(got.status.error_code()));
            }
        });
    }
    auto honest = ppb::PolicyService::NewStub(gateway.channel(false));
    int answered = 0;
    while (flood_calls.load() < 32 && answered < 2000) {
        // A few agents, each well below the anomaly detector's count of one tool's calls.
        const std::string did = "did:key:zHonest" + std::to_string(answered / 40);
        const Answer got = check(*honest, unregistered_call(did, "search", R"({"q":"weather"})"), 30s);
        ASSERT_TRUE(got.status.ok()) << got.status.error_message();
        EXPECT_EQ(got.response.decision(), ppb::DECISION_ALLOW);
        ++answered;
        std::this_thread::sleep_for(5ms);
    }
    flooding = false;
    for (auto& thread : flood) thread.join();
    EXPECT_GT(answered, 0);
    // Every large call was answered or refused for the bound; none was reset or failed otherwise.
    for (const auto& status : flood_statuses) {
        EXPECT_TRUE(status == std::to_string(grpc::StatusCode::OK) ||
                    status == std::to_string(grpc::StatusCode::RESOURCE_EXHAUSTED))
            << status;
    }
    const auto& memory = gateway.dispatch()->request_memory();
    EXPECT_EQ(memory->waiting(), 0u);
    for (int i = 0; i < 500 && memory->in_use() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(memory->in_use(), 0u);
}

}  // namespace
}  // namespace vl::gateway::service::testing
