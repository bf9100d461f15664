// Streams whose first message never comes hold their places from the moment they start, over the real server: one
// agent's such streams are refused past its own bound, everyone's past the gateway's total, and each gives its place
// back however it ends (cancelled, past its deadline, its connection dropped), while having created nothing else.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <thread>

#include "gateway/src/limits/limits.h"
#include "outcome.h"
#include "services_gateway.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace ipb = ::velmora::gateway::v1;
namespace ppb = ::velmora::policy::v1;
using namespace std::chrono_literals;

/// Polls `done` every 10 ms for up to 30 s.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

/// A Subscribe that sends nothing after its headers.
struct Silent {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReaderWriter<ipb::SubscribeRequest, ipb::InvalidationEvent>> stream;
    bool finished = false;

    ~Silent() {
        if (!finished) (void)cancel();
    }
    Outcome cancel() {
        context.TryCancel();
        return end();
    }
    /// How the stream ended: a refused one has ended at once, an accepted one when cancelled or past its deadline.
    Outcome end() {
        ipb::InvalidationEvent event;
        EXPECT_FALSE(stream->Read(&event));
        finished = true;
        return outcome_of(stream->Finish());
    }
};

std::unique_ptr<Silent> silent(ipb::InvalidationService::Stub& stub, const TestAgent& who,
                               std::chrono::seconds deadline = 120s) {
    auto call = std::make_unique<Silent>();
    authenticate(call->context, who);
    set_deadline(call->context, deadline);
    call->stream = stub.Subscribe(&call->context);
    return call;
}

constexpr std::string_view kSubscribePath = "/velmora.gateway.v1.InvalidationService/Subscribe";

/// Streams of `path` opened with raw HTTP/2 frames on a connection of their own, without a message: dropping the
/// connection ends them the way a client that vanishes does.
class RawStreams {
public:
    RawStreams(const std::string& unix_target, const TestAgent& who, std::size_t count,
               std::string_view path = kSubscribePath) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", unix_target.substr(5).c_str());
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, {});
        const std::string block = literal(":method", "POST") + literal(":scheme", "http") +
                                  literal(":path", path) +
                                  literal(":authority", "localhost") + literal("content-type", "application/grpc") +
                                  literal("te", "trailers") + literal("x-vl-credential-token", who.token);
        for (std::size_t i = 0; i < count; ++i) out += frame(1, 4, static_cast<std::uint32_t>(2 * i + 1), block);
        EXPECT_EQ(::send(fd_, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
    }
    ~RawStreams() { drop(); }
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
        const std::size_t n = payload.size();
        std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                        static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
        out.append(payload);
        return out;
    }
    /// An HPACK literal header field without indexing; every name and value here is shorter than 127 bytes.
    static std::string literal(std::string_view name, std::string_view value) {
        std::string out{'\0', static_cast<char>(name.size())};
        out.append(name);
        out.push_back(static_cast<char>(value.size()));
        out.append(value);
        return out;
    }
    int fd_ = -1;
};

TEST(SilentStreams, SubscribeStreamsHoldTheirPlacesFromTheirStartUntilTheyEnd) {
    constexpr std::size_t kTotal = 24;
    constexpr std::size_t kCap = limits::kMaxStreamsPerKind;
    static_assert(kCap + 4 < kTotal);
    ServicesGateway gateway(
        ServicesGatewayOptions{.totals = limits::Totals::create(kTotal, limits::kMaxHeldApprovals, limits::kMaxKeptEdges)});
    const auto& total = gateway.totals().open_streams;
    auto stub = ipb::InvalidationService::NewStub(gateway.channel());
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    const TestAgent b = gateway.agent("globex", "blue", "did:key:zB");
    const TestAgent c = gateway.agent("initech", "green", "did:key:zC");
    const Outcome own_bound = exhausted("open Subscribe streams for this agent", kCap);
    const Outcome at_total = exhausted("open streams in the gateway", kTotal);

    // A's streams take its places as they start: the one past its bound is refused, nothing having been sent.
    std::vector<std::unique_ptr<Silent>> held;
    for (std::size_t i = 0; i < kCap; ++i) held.push_back(silent(*stub, a));
    ASSERT_TRUE(eventually([&] { return total->held() == kCap; })) << total->held();
    EXPECT_EQ(silent(*stub, a)->end(), own_bound);

    // B fills the gateway's total: four streams on a connection of their own, the rest on the shared channel.
    RawStreams dropped(gateway.unix_target(), b, 4);
    for (std::size_t i = kCap + 4; i < kTotal; ++i) held.push_back(silent(*stub, b));
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal; })) << total->held();
    EXPECT_EQ(silent(*stub, c)->end(), at_total);
    EXPECT_EQ(silent(*stub, b)->end(), at_total);
    EXPECT_EQ(silent(*stub, a)->end(), own_bound);  // an agent at its own bound hears of it first
    EXPECT_EQ(total->held(), kTotal);

    // A cancelled stream gives its place back, to anyone.
    EXPECT_EQ(held.front()->cancel().code, grpc::StatusCode::CANCELLED);
    held.erase(held.begin());
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 1; })) << total->held();
    held.push_back(silent(*stub, c));
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal; })) << total->held();

    // So do the streams of a connection that drops.
    dropped.drop();
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 4; })) << total->held();

    // And a stream past its deadline: it was open (a refused one ends with its status at once), and its place
    // came back.
    EXPECT_EQ(silent(*stub, c, 1s)->end().code, grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(eventually([&] { return total->held() == kTotal - 4; })) << total->held();

    // None of them made a subscriber; every place comes back once they are all gone.
    held.clear();
    EXPECT_TRUE(eventually([&] { return total->held() == 0; })) << total->held();
    EXPECT_EQ(gateway.hub()->subscribers_of(a.key), 0u);
    EXPECT_EQ(gateway.hub()->subscribers_of(b.key), 0u);
    EXPECT_EQ(gateway.hub()->subscribers_of(c.key), 0u);
}

// A server stream whose request message never comes holds its place from its headers on: its caller is known from
// them. The agent's next stream of the method, request and all, is refused at its bound; dropping the connection
// gives every place back.
TEST(SilentStreams, ServerStreamsWaitingForTheirRequestHoldTheirPlaces) {
    ServicesGateway gateway;
    const auto& total = gateway.totals().open_streams;
    const TestAgent a = gateway.agent("acme", "red", "did:key:zA");
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    auto policy = ppb::PolicyService::NewStub(gateway.channel());
    struct Case {
        const char* method;
        std::string path;
        // Opens one more stream of the method as `a`, request and all, and returns how it ended (an accepted one is
        // cancelled once it receives an item).
        std::function<Outcome()> one_more;
    };
    const std::vector<Case> cases{
        {"WatchApprovals", "/velmora.approval.v1.ApprovalService/WatchApprovals",
         [&] {
             grpc::ClientContext context;
             authenticate(context, a);
             set_deadline(context);
             auto stream = approvals->WatchApprovals(&context, apb::WatchApprovalsRequest());
             apb::ApprovalUpdate update;
             if (stream->Read(&update)) context.TryCancel();
             return outcome_of(stream->Finish());
         }},
        {"OpControlStream", "/velmora.policy.v1.PolicyService/OpControlStream",
         [&] {
             grpc::ClientContext context;
             authenticate(context, a);
             set_deadline(context);
             ppb::OpControlSubscribeRequest request;
             *request.mutable_zezuz_id() = a.wire_id();
             auto stream = policy->OpControlStream(&context, request);
             ppb::OpControlSignal signal;
             if (stream->Read(&signal)) context.TryCancel();
             return outcome_of(stream->Finish());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        RawStreams waiting(gateway.unix_target(), a, limits::kMaxStreamsPerKind, c.path);
        ASSERT_TRUE(eventually([&] { return total->held() == limits::kMaxStreamsPerKind; })) << total->held();
        EXPECT_EQ(c.one_more(),
                  exhausted("open " + std::string(c.method) + " streams for this agent", limits::kMaxStreamsPerKind));
        waiting.drop();
        EXPECT_TRUE(eventually([&] { return total->held() == 0; })) << total->held();
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
