// What each method's handling grows the gateway's heap by, for the shapes of request that make it grow most, against
// what the bound on requests in progress counts the request at (wire::request_cost: its method's row of the table,
// and what decoding its shape builds): the count is never below the growth. Measured with the sanitizer's allocation
// hooks, the calls sent from processes of their own (so that this process holds only the gateway's heap), one at a
// time; the release build's figures, with its allocator, come from bench/wire/method_memory.py.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/src/wire/request_memory.h"
#include "heap_peak.h"
#include "proto/wire_check.h"
#include "services_gateway.h"

namespace vl::gateway::service::testing {
namespace {

namespace ppb = ::velmora::policy::v1;
namespace spb = ::velmora::secrets::v1;
namespace aupb = ::velmora::audit::v1;
namespace tpb = ::velmora::topology::v1;
namespace apb = ::velmora::approval::v1;
namespace zpb = ::velmora::zezuz::v1;
using namespace std::chrono_literals;

/// The size of the shapes: large enough that per-call costs do not matter, small enough for the sanitizer build.
constexpr std::size_t kSize = 1 << 20;

// Builds one protobuf length-delimited field: a varint tag of the field number shifted left by
// three with wire type 2, then a varint length, then the bytes. For example, field(2000, "") has
// tag 16002, which encodes as 0x82 0x7D, followed by length 0x00, so it is 3 bytes.
std::string field(std::uint32_t number, const std::string& value) {
    std::string out;
    // Base-128 varint: seven bits per byte, low bits first, with the high bit set on every byte
    // except the last.
    auto varint = [&out](std::uint64_t v) {
        while (v >= 0x80) {
            out.push_back(static_cast<char>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<char>(v));
    };
    varint(static_cast<std::uint64_t>(number) << 3 | 2);
    varint(value.size());
    return out + value;
}

// Joins `n` copies of `unit` with `separator` between them and none after the last; n = 0 gives an
// empty string.
std::string times(const std::string& unit, std::size_t n, const std::string& separator = "") {
    std::string out;
    // Reserves one separator more than is used, which costs nothing.
    out.reserve(n * (unit.size() + separator.size()));
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += separator;
        out += unit;
    }
    return out;
}

/// `body` followed by empty fields its type does not know, up to about `size` bytes.
std::string padded(const std::string& body, std::size_t size) {
    // Field 2000 with an empty value is 3 bytes (see field).
    const std::string empty = field(2000, "");
    // Fills the room left after `body` with whole 3-byte fields. A 100-byte body and a size of 1
    // << 20 give (1048576 - 100) / 3 = 349492 fields, so the result is exactly 1048576 bytes.
    return body + times(empty, (size - body.size()) / empty.size());
}

/// Polls until `value()` is zero, for up to ten seconds.
template <class F>
bool eventually_zero(F value) {
    // 1000 polls, 10 ms apart, make the ten seconds; the check after the loop catches a value that
    // reached zero during the last sleep.
    for (int i = 0; i < 1000 && value() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return value() == 0;
}

// One request to measure: the method path it is sent to, a label for the printout, the message
// type its bytes are checked against, and the serialized bytes.
struct Shape {
    std::string method;  // "/velmora.policy.v1.PolicyService/CheckAction"
    std::string name;
    const google::protobuf::Descriptor* type;
    std::string body;
};

class MethodMemoryTest : public ::testing::Test {
protected:
    // Every shape is sent as this one agent, and its token and wire id go into the bodies built
    // below.
    MethodMemoryTest() : agent(gateway.agent("acme", "red", "did:key:zMeasured")) {}

    // A CheckAction request that the gateway accepts, where only the tool call's args_json varies
    // from shape to shape.
    ppb::CheckActionRequest check_of(const std::string& args) const {
        ppb::CheckActionRequest request;
        *request.mutable_zezuz_id() = agent.wire_id();
        request.set_credential_token(agent.token);
        request.set_trace_id("measured");
        request.set_action_type(1);
        auto* call = request.mutable_context()->mutable_tool_call();
        call->set_tool_name("search");
        call->set_args_json(args);
        return request;
    }
    static std::string dense(const std::string& word, std::size_t size) {
        return R"({"t":")" + times(word, (size - 8) / word.size()) + "\"}";
    }

    std::vector<Shape> shapes() const {
        std::vector<Shape> out;
        const std::string policy = "/velmora.policy.v1.PolicyService/";
        const auto* check_type = ppb::CheckActionRequest::descriptor();
        out.push_back({policy + "CheckAction", "mail", check_type, check_of(dense("a@b.co ", kSize)).SerializeAsString()});
        out.push_back({policy + "CheckAction", "ctl", check_type,
                       check_of(R"({"t":")" + times(std::string(57, '\x01') + " a@b.co ", kSize / 65) + "\"}")
                           .SerializeAsString()});
        // Not JSON: kSize bytes of 0xE9 followed by an address.
        out.push_back({policy + "CheckAction", "latin1", check_type,
                       check_of(std::string(kSize, '\xE9') + " a@b.co").SerializeAsString()});
        // The smallest CheckAction, grown to kSize with fields the message type does not know.
        out.push_back({policy + "CheckAction", "unknown", check_type, padded(check_of("{}").SerializeAsString(), kSize)});

        const auto* batch_type = ppb::BatchCheckRequest::descriptor();
        // One smallest CheckAction framed as field 1, the repeated entry of a BatchCheck.
        const std::string smallest = field(1, check_of("{}").SerializeAsString());
        out.push_back({policy + "BatchCheck", "fill", batch_type, times(smallest, 256)});
        // 256 entries, each with kSize / 256 - 128 = 3968 bytes of args, which keeps the batch
        // near kSize once every entry's other fields are added.
        out.push_back({policy + "BatchCheck", "mail", batch_type,
                       times(field(1, check_of(dense("a@b.co ", kSize / 256 - 128)).SerializeAsString()), 256)});
        out.push_back({policy + "BatchCheck", "mail64", batch_type,
                       times(field(1, check_of(R"({"t":")" + times("a@b.co ", 64) + "\"}").SerializeAsString()), 256)});

        const std::string dispatch = "/velmora.secrets.v1.SecretsService/DispatchTool";
        const auto tool = [](const std::string& args) {
            spb::DispatchToolRequest request;
            request.set_tool("t");
            request.set_args_json(args);
            return request.SerializeAsString();
        };
        // Leaves 32 bytes of kSize for the tool name and the framing of DispatchToolRequest.
        const std::size_t room = kSize - 32;
        const std::pair<const char*, std::string> documents[] = {
            {"objects", "[" + times("{}", room / 3, ",") + "]"},
            {"arrays", "[" + times("[]", room / 3, ",") + "]"},
            {"strings", "[" + times(R"("")", room / 3, ",") + "]"},
            {"zeros", "[" + times("0", room / 2, ",") + "]"},
            {"floats", "[" + times("1e15", room / 5, ",") + "]"},
            {"text", R"({"t":")" + std::string(room - 8, 'x') + "\"}"},
            {"escapes", "[\"" + times("\\u0001", room / 6) + "\"]"},
        };
        for (const auto& [name, args] : documents) {
            out.push_back({dispatch, name, spb::DispatchToolRequest::descriptor(), tool(args)});
        }
        std::string members = "{";
        // Each member `,"xxxxx":0` is 10 bytes (9 for the first, which has no comma). Five hex
        // digits are enough for the roughly 104,000 members that fit, and the 12 bytes kept free
        // leave room for the closing brace.
        for (std::size_t i = 0; members.size() + 12 < room; ++i) {
            char key[16];
            // `key` holds the 10 bytes plus the terminating null.
            std::snprintf(key, sizeof key, "%s\"%05zx\":0", i ? "," : "", i);
            members += key;
        }
        out.push_back({dispatch, "members", spb::DispatchToolRequest::descriptor(), tool(members + "}")});

        const std::string audit = "/velmora.audit.v1.AuditService/ReportEvents";
        aupb::AuditEvent event;
        *event.mutable_zezuz_id() = agent.wire_id();
        // An event that only has the agent's id, framed as one entry of ReportEventsRequest,
        // repeated to about kSize.
        const std::string one = field(1, event.SerializeAsString());
        out.push_back({audit, "events", aupb::ReportEventsRequest::descriptor(), times(one, kSize / one.size())});
        aupb::AuditEvent labelled = event;
        (*labelled.mutable_labels())[""] = "";
        const std::string with_label = field(1, labelled.SerializeAsString());
        out.push_back(
            {audit, "labels", aupb::ReportEventsRequest::descriptor(), times(with_label, kSize / with_label.size())});
        // A single event whose bytes are followed, inside the same field 1, by kSize / 3 empty
        // 3-byte fields numbered 28.
        out.push_back({audit, "stack", aupb::ReportEventsRequest::descriptor(),
                       field(1, event.SerializeAsString() + times(field(28, ""), kSize / 3))});

        zpb::HeartbeatRequest heartbeat;
        *heartbeat.mutable_zezuz_id() = agent.wire_id();
        heartbeat.set_credential_token(agent.token);
        out.push_back({"/velmora.zezuz.v1.ZezuzLifecycleService/Heartbeat", "unknown", zpb::HeartbeatRequest::descriptor(),
                       padded(heartbeat.SerializeAsString(), kSize)});
        // A body made only of unknown fields.
        out.push_back({"/velmora.approval.v1.ApprovalService/ListPending", "unknown",
                       apb::ListPendingRequest::descriptor(), padded("", kSize)});
        tpb::GetTeamMembersRequest members_request;
        members_request.set_team_id("red");
        out.push_back({"/velmora.topology.v1.TopologyService/GetTeamMembers", "unknown",
                       tpb::GetTeamMembersRequest::descriptor(), padded(members_request.SerializeAsString(), kSize)});
        return out;
    }

    /// Sends `body` to `method` from a process of its own; the first line it prints ("OK", or the status).
    std::string send(const std::string& method, const std::string& body) {
        // The body goes through a file in the gateway's directory, which the client process reads.
        const fs::path file = gateway.dir() / "request.bin";
        std::ofstream(file, std::ios::binary) << body;
        const std::string client = (fs::path(VL_DECISION_PYTHON_CLIENT).parent_path() / "raw_call_client.py").string();
        const std::string command = "/usr/bin/python3 " + client + " " + gateway.unix_target() + " " + method + " " +
                                    file.string() + " /dev/null 300 " + agent.token;
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
        if (pipe != nullptr) ::pclose(pipe);
        return out.substr(0, out.find('\n'));
    }

    ServicesGateway gateway;
    TestAgent agent;
};

TEST_F(MethodMemoryTest, EachMethodIsCountedAtLeastAtWhatItsHandlingGrowsTheHeapBy) {
    // HeapPeak::install fails outside the sanitizer build, and then nothing can be measured.
    if (!HeapPeak::install()) GTEST_SKIP() << "the heap is measured in the sanitizer build only";
    // A first call of each kind sets up what every call shares (the connection's buffers, the writer's files).
    ASSERT_EQ(send("/velmora.policy.v1.PolicyService/CheckAction", check_of("{}").SerializeAsString()), "OK");
    for (const Shape& shape : shapes()) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(shape.body.data()),
                                                  shape.body.size());
        proto::WireShape decoded;
        // check_wire_format returns a value only on failure. On success it fills `decoded`, whose
        // object_bytes is what request_cost adds for the shape.
        ASSERT_FALSE(proto::check_wire_format(*shape.type, bytes, &decoded).has_value()) << shape.name;
        const wire::MethodMemory* row = wire::method_memory(shape.method);
        ASSERT_NE(row, nullptr) << shape.method;
        // Worked out before sending, the same way the gateway's bound counts this request.
        const std::size_t counted = wire::request_cost(*row, bytes, decoded.object_bytes);

        std::this_thread::sleep_for(100ms);  // the call before is done with
        // reset returns the heap in use before the call, so the peak minus that figure is what the
        // call grew it by.
        const std::int64_t before = HeapPeak::reset();
        const std::string status = send(shape.method, shape.body);
        const std::int64_t grew = HeapPeak::peak() - before;
        // The short method name after the last '/', for the printout.
        const std::string method = shape.method.substr(shape.method.rfind('/') + 1);
        std::printf("%-15s %-8s %8zu bytes  %-12.12s grew %6.2f per byte, counted %6.2f per byte\n", method.c_str(),
                    shape.name.c_str(), shape.body.size(), status.c_str(),
                    static_cast<double>(grew) / static_cast<double>(shape.body.size()),
                    static_cast<double>(counted) / static_cast<double>(shape.body.size()));
        EXPECT_EQ(status, "OK") << method << " " << shape.name;
        // Growth below zero is clamped to 0 before it becomes a size_t, which would otherwise wrap
        // to a huge value.
        EXPECT_LE(static_cast<std::size_t>(std::max<std::int64_t>(grew, 0)), counted) << method << " " << shape.name;
    }
}

TEST_F(MethodMemoryTest, DispatchToolCallsOfTheWorstShapeAtOnceStayWithinTheTotal) {
    if (!HeapPeak::install()) GTEST_SKIP() << "the heap is measured in the sanitizer build only";
    // A gateway of its own, with a bound of 64 MB.
    ServicesGatewayOptions options;
    // A 64 MB bound that makes a refused request wait up to one second before it fails.
    options.transport.request_memory = {.total = 64'000'000, .wait = 1s};
    ServicesGateway bounded(options);
    const TestAgent caller = bounded.agent("acme", "red", "did:key:zFlood");
    // Arguments of empty objects, 512 KiB: a tree of 170,000 maps, counted at 24 MB each.
    spb::DispatchToolRequest request;
    request.set_tool("t");
    // (512 * 1024) / 3 = 174762 copies of "{}" joined by commas, about 512 KiB of args.
    request.set_args_json("[" + times("{}", (512 * 1024) / 3, ",") + "]");
    const std::string body = request.SerializeAsString();
    const fs::path file = bounded.dir() / "dispatch.bin";
    std::ofstream(file, std::ios::binary) << body;
    const std::string client = (fs::path(VL_DECISION_PYTHON_CLIENT).parent_path() / "raw_call_client.py").string();
    // The client is given the number of calls to send at once, 32 and then 64.
    for (const int calls : {32, 64}) {
        const std::string command = "/usr/bin/python3 " + client + " " + bounded.unix_target() +
                                    " /velmora.secrets.v1.SecretsService/DispatchTool " + file.string() +
                                    " /dev/null 300 " + caller.token + " " + std::to_string(calls);
        std::this_thread::sleep_for(200ms);
        const std::int64_t before = HeapPeak::reset();
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        int answered = 0;
        int refused = 0;
        char line[512];
        // The client prints one status line per call.
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            const std::string status(line);
            if (status == "OK\n") {
                ++answered;
            } else {
                // rfind with position 0 is a prefix test, so it is 0 only when the line starts
                // with that text.
                EXPECT_EQ(status.rfind("RESOURCE_EXHAUSTED the gateway's memory for requests in progress is taken", 0), 0u)
                    << status;
                ++refused;
            }
        }
        ::pclose(pipe);
        // The bound checked below is 64 MB plus twice the body for each call plus 64 KiB for each
        // call. With 32 calls of about 524 KB that is about 64 + 33.6 + 2.1 = 99.7 MB.
        const std::int64_t grew = HeapPeak::peak() - before;
        std::printf("%d DispatchTool calls of %zu bytes at once: %d answered, %d refused; the heap grew by %.1f MB\n",
                    calls, body.size(), answered, refused, static_cast<double>(grew) / 1e6);
        EXPECT_EQ(answered + refused, calls);
        // At least one call must get through the bound, so the bound cannot refuse them all.
        EXPECT_GT(answered, 0);
        // Within the total, besides the bytes of the requests as gRPC receives them (its own bound) and the calls'
        // own state.
        EXPECT_LE(grew, static_cast<std::int64_t>(64'000'000 + 2 * calls * body.size() + calls * 64 * 1024));
        const auto& memory = bounded.request_memory();
        // Once the calls are done, the bound's count of memory in use must return to zero within
        // ten seconds.
        EXPECT_TRUE(eventually_zero([&] { return memory->in_use(); }));
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
