// The dispatch end to end over a real gRPC server: routing, interceptors, request decoding, the four call
// types, status pass-through and cancellation.

#include "test_server.h"
#include "test_services.h"
#include "tests/support/http_client.h"

#include "velmora/approval/v1/approval.grpc.pb.h"
#include "velmora/audit/v1/audit.grpc.pb.h"
#include "velmora/gateway/v1/invalidation.grpc.pb.h"
#include "velmora/policy/v1/policy.grpc.pb.h"
#include "velmora/secrets/v1/secrets.grpc.pb.h"
#include "velmora/topology/v1/topology.grpc.pb.h"
#include "velmora/zezuz/v1/zezuz.grpc.pb.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vl::gateway::wire {
namespace {

using namespace vl::gateway::wire::testing;
using vl::testing::http_request;
using vl::testing::HttpOptions;

// Each int is narrowed to char, so values from 0x80 to 0xFF keep their low eight bits and zero
// bytes stay in the string; this lets the tests spell exact wire bytes without escape sequences.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Every typed call in these tests gets a 30-second deadline, so a server that never answers fails
// the test instead of hanging it.
void with_deadline(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
}

/// A message of exactly `size` bytes: one unknown length-delimited field (number 99) of padding.
std::string padded_message(std::size_t size) {
    // key (2 bytes) + 4-byte varint length + payload
    const std::size_t payload = size - 6;
    // The two-byte key plus the four-byte length make a six-byte header, so callers pass a size of
    // at least 6.
    std::string out = bytes({0x9A, 0x06});
    std::size_t v = payload;
    // The length is always written as four 7-bit groups, the first three with the continuation bit
    // set even when fewer would do; this keeps the header at six bytes for any size, and holds
    // payloads below 2^28. Example: size 10 gives payload 4, written as 0x84 0x80 0x80 0x00.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v & 0x7F) | (i < 3 ? 0x80 : 0)));
        v >>= 7;
    }
    // Two key bytes, four length bytes and the padding add up to exactly `size`, e.g. 4194304 = 6
    // + 4194298.
    out.append(payload, 'x');
    return out;
}

// A fresh TestServer per test with seven services: lifecycle and policy behind lenient
// interceptors, the other five behind strict ones that all share the `rejections` counter, so a
// test can count how many calls the strict side refused.
class Dispatch : public ::testing::Test {
protected:
    // The member initializers below run before this body, so the service objects and the shared
    // counter already exist when the dispatchers are built from them.
    Dispatch() {
        std::vector<InterceptedDispatcher> services;
        services.push_back({make_dispatcher(lifecycle), lenient_interceptor()});
        services.push_back({make_dispatcher(policy), lenient_interceptor()});
        services.push_back({make_dispatcher(secrets), strict_interceptor(rejections)});
        services.push_back({make_dispatcher(audit), strict_interceptor(rejections)});
        services.push_back({make_dispatcher(approval), strict_interceptor(rejections)});
        services.push_back({make_dispatcher(invalidation), strict_interceptor(rejections)});
        services.push_back({make_dispatcher(std::make_shared<TopologyService>()), strict_interceptor(rejections)});
        server = std::make_unique<TestServer>(std::move(services));
    }

    // Token metadata for calls to strict services; the tests expect "good" to be accepted and to
    // name the caller "agent-1".
    const std::multimap<std::string, std::string> good{{"x-vl-credential-token", "good"}};
    std::shared_ptr<std::atomic<int>> rejections = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<LifecycleImpl> lifecycle = std::make_shared<LifecycleImpl>();
    std::shared_ptr<PolicyImpl> policy = std::make_shared<PolicyImpl>();
    std::shared_ptr<SecretsImpl> secrets = std::make_shared<SecretsImpl>();
    std::shared_ptr<AuditImpl> audit = std::make_shared<AuditImpl>();
    std::shared_ptr<ApprovalImpl> approval = std::make_shared<ApprovalImpl>();
    std::shared_ptr<InvalidationImpl> invalidation = std::make_shared<InvalidationImpl>();
    // Declared last, so it is destroyed first, while the service objects it was built from are
    // still alive.
    std::unique_ptr<TestServer> server;
};

// Each path misses a real method only by letter case, a trailing slash, a dropped letter, or an
// unknown service or method, so routing must match exactly. Strict services get the token so the
// interceptor lets them through and the answer comes from routing alone.
TEST_F(Dispatch, PathsOutsideTheMethodTablesAreUnimplementedWithoutMessage) {
    struct Case {
        const char* path;
        bool with_token;
    };
    const Case cases[] = {
        {"/velmora.unknown.v1.Nothing/Call", false},
        {"/velmora.zezuz.v1.ZezuzLifecycleService/register", false},
        {"/velmora.zezuz.v1.ZezuzLifecycleService/Register/", false},
        {"/velmora.zezuz.v1.ZezuzLifecycleService/Registe", false},
        {"/velmora.policy.v1.PolicyService/Nope", false},
        {"/velmora.secrets.v1.SecretsService/Nope", true},
        {"/velmora.audit.v1.AuditService/Nope", true},
        {"/velmora.topology.v1.TopologyService/getLineage", true},
        {"/velmora.topology.v1.TopologyService/GetLineage/", true},
    };
    for (const auto& c : cases) {
        // decltype(good){} is an empty multimap of the same type, so both branches of the
        // conditional have one type.
        auto out = RawCall::run(server->channel(), c.path, {""}, c.with_token ? good : decltype(good){});
        EXPECT_EQ(out.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << c.path;
        EXPECT_EQ(out.status.error_message(), "") << c.path;
        EXPECT_TRUE(out.messages.empty()) << c.path;
    }
    // No refusals at all shows every tokened call passed the strict interceptor and each
    // UNIMPLEMENTED came from the router.
    EXPECT_EQ(*rejections, 0);
}

// The counter carries across cases: each refusal adds one, so rejections_after climbs 1, 2, 3, 4
// and then stays at 4 for the two calls that pass the interceptor and reach the router, one
// tokened and one on the lenient policy service.
TEST_F(Dispatch, StrictInterceptorRunsBeforeTheMethodRouter) {
    struct Case {
        const char* path;
        const char* token;  // nullptr: none
        grpc::StatusCode code;
        const char* message;
        int rejections_after;
    };
    const Case cases[] = {
        {"/velmora.secrets.v1.SecretsService/Nope", nullptr, grpc::StatusCode::UNAUTHENTICATED,
         "missing credential token", 1},
        {"/velmora.audit.v1.AuditService/Nope", nullptr, grpc::StatusCode::UNAUTHENTICATED, "missing credential token",
         2},
        {"/velmora.approval.v1.ApprovalService/Decide", "bogus", grpc::StatusCode::UNAUTHENTICATED,
         "invalid credential token", 3},
        {"/velmora.gateway.v1.InvalidationService/Subscribe", nullptr, grpc::StatusCode::UNAUTHENTICATED,
         "missing credential token", 4},
        {"/velmora.topology.v1.TopologyService/Nope", "good", grpc::StatusCode::UNIMPLEMENTED, "", 4},
        {"/velmora.policy.v1.PolicyService/Nope", nullptr, grpc::StatusCode::UNIMPLEMENTED, "", 4},
    };
    for (const auto& c : cases) {
        std::multimap<std::string, std::string> md;
        // A nullptr token means no credential header is sent at all, which the strict side reports
        // as missing rather than invalid.
        if (c.token) md.emplace("x-vl-credential-token", c.token);
        auto out = RawCall::run(server->channel(), c.path, {""}, md);
        EXPECT_EQ(out.status.error_code(), c.code) << c.path;
        EXPECT_EQ(out.status.error_message(), c.message) << c.path;
        EXPECT_EQ(*rejections, c.rejections_after) << c.path;
    }
    // The approval service's counter stays at zero: the refused Decide never reached it.
    EXPECT_EQ(approval->listed, 0);
}

// A path with a query string takes the generic road (see RequestBodyRules), yet the call still
// reaches Register and its reply is built from the request's name.
TEST_F(Dispatch, QueryStringIsIgnoredByTheRouter) {
    velmora::zezuz::v1::RegisterRequest request;
    request.set_name("a1");
    auto out = RawCall::run(server->channel(), "/velmora.zezuz.v1.ZezuzLifecycleService/Register?x=1",
                            {request.SerializeAsString()});
    ASSERT_TRUE(out.status.ok()) << out.status.error_message();
    ASSERT_EQ(out.messages.size(), 1u);
    velmora::zezuz::v1::RegisterResponse response;
    ASSERT_TRUE(response.ParseFromString(out.messages[0]));
    EXPECT_EQ(response.credential_token(), "registered:a1");
}

// The policy test service reports back what it saw: the trace id as reason, the caller as rule_id,
// the transport as approval_id, and the x-request header as x-echo initial metadata. The third
// case shows a bogus token on a lenient service is not refused but served as anonymous.
TEST_F(Dispatch, UnaryOverTcpAndUnixSocketCarriesCallerMetadataAndConnection) {
    struct Case {
        bool unix_socket;
        const char* token;
        const char* caller;
        const char* transport;
    };
    for (const auto& c : {Case{false, "good", "agent-1", "ipv4"}, Case{true, nullptr, "anonymous", "unix"},
                          Case{false, "bogus", "anonymous", "ipv4"}}) {
        auto stub = velmora::policy::v1::PolicyService::NewStub(server->channel(c.unix_socket));
        grpc::ClientContext ctx;
        with_deadline(ctx);
        if (c.token) ctx.AddMetadata("x-vl-credential-token", c.token);
        ctx.AddMetadata("x-request", "hello");
        velmora::policy::v1::CheckActionRequest request;
        request.set_trace_id("trace-7");
        velmora::policy::v1::CheckActionResponse response;
        ASSERT_TRUE(stub->CheckAction(&ctx, request, &response).ok());
        EXPECT_EQ(response.decision(), velmora::policy::v1::DECISION_ALLOW);
        EXPECT_EQ(response.reason(), "trace-7");
        EXPECT_EQ(response.rule_id(), c.caller);
        EXPECT_EQ(response.approval_id(), c.transport);
        const auto& head = ctx.GetServerInitialMetadata();
        ASSERT_EQ(head.count("x-echo"), 1u);
        EXPECT_EQ(head.find("x-echo")->second, "hello");
    }
}

// The test service fails BatchCheck with a message, detail bytes and trailing metadata; all three
// must reach the client unchanged.
TEST_F(Dispatch, OperationStatusPassesThroughWithDetailsAndMetadata) {
    auto stub = velmora::policy::v1::PolicyService::NewStub(server->channel());
    grpc::ClientContext ctx;
    with_deadline(ctx);
    velmora::policy::v1::BatchCheckResponse response;
    const grpc::Status status = stub->BatchCheck(&ctx, {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "approval belongs to a different tenant");
    EXPECT_EQ(status.error_details(), "detail-bytes");
    ASSERT_EQ(ctx.GetServerTrailingMetadata().count("x-why"), 1u);
}

// Only the approval paths are strict, so only they get the token; check and heartbeat go to
// lenient services without one.
TEST_F(Dispatch, RequestBodyRules) {
    const std::string check = "/velmora.policy.v1.PolicyService/CheckAction";
    const std::string heartbeat = "/velmora.zezuz.v1.ZezuzLifecycleService/Heartbeat";
    const std::string list = "/velmora.approval.v1.ApprovalService/ListPending";
    struct Case {
        const char* name;
        std::string path;
        std::vector<std::string> messages;
        grpc::StatusCode code;
        std::string message;
    };
    // An absent message and a zero-length message differ: with none the call fails before the
    // operation, while an empty message decodes to a default request and is served.
    const std::vector<Case> cases = {
        {"empty body", check, {}, grpc::StatusCode::INTERNAL, "Missing request message."},
        {"empty list body", list, {}, grpc::StatusCode::INTERNAL, "Missing request message."},
        {"zero-length message", list, {""}, grpc::StatusCode::OK, ""},
        {"list with skipped fields", list, {bytes({0x0A, 0x01, 'a'})}, grpc::StatusCode::OK, ""},
        {"malformed",
         check,
         {bytes({0x0A, 0x03, 0x0A, 0x01, 0xFF})},
         grpc::StatusCode::INTERNAL,
         "failed to decode Protobuf message: ZezuzId.org_id: CheckActionRequest.zezuz_id: invalid string value: "
         "data is not UTF-8 encoded"},
        // A unary call is answered from its first message; the framework reads no further one...
        {"second message malformed",
         heartbeat,
         {bytes({0x18, 0x01}), bytes({0x38, 0x01, 0x12, 0x01})},
         grpc::StatusCode::OK,
         ""},
        // ...except on the generic road (a path with a query string), which reads the body to its end.
        {"second message malformed, generic road",
         heartbeat + "?x=1",
         {bytes({0x18, 0x01}), bytes({0x38, 0x01, 0x12, 0x01})},
         grpc::StatusCode::INTERNAL,
         "failed to decode Protobuf message: HeartbeatRequest.credential_token: buffer underflow"},
        {"exactly the limit", check, {padded_message(4194304)}, grpc::StatusCode::OK, ""},
        {"one byte over",
         check,
         {padded_message(4194305)},
         grpc::StatusCode::OUT_OF_RANGE,
         "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
        {"far over",
         check,
         {padded_message(12 * 1024 * 1024)},
         grpc::StatusCode::OUT_OF_RANGE,
         "Error, decoded message length too large: found 12582912 bytes, the limit is: 4194304 bytes"},
    };
    // A fresh channel call per case; results and counters are checked per case below and in total
    // after the loop.
    for (const auto& c : cases) {
        const auto& md = c.path == list ? good : std::multimap<std::string, std::string>{};
        auto out = RawCall::run(server->channel(), c.path, c.messages, md);
        EXPECT_EQ(out.status.error_code(), c.code) << c.name;
        EXPECT_EQ(out.status.error_message(), c.message) << c.name;
        // An answered unary call returns exactly one message; a refused one returns none.
        EXPECT_EQ(out.messages.size(), c.code == grpc::StatusCode::OK ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(policy->checks, 1);  // only "exactly the limit" reached the operation
    // The zero-length message and the one with skipped fields are the two ListPending calls
    // served.
    EXPECT_EQ(approval->listed, 2);
    EXPECT_EQ(lifecycle->heartbeats, 1);  // the raw road's "second message malformed"
}

// Answered from the first message, whether or not the framework reads the others.
TEST_F(Dispatch, ExtraUnaryMessagesDoNotChangeTheAnswer) {
    auto out = RawCall::run(server->channel(), "/velmora.zezuz.v1.ZezuzLifecycleService/Heartbeat",
                            {bytes({0x18, 0x01}), bytes({0x18, 0x00})});
    ASSERT_TRUE(out.status.ok());
    ASSERT_EQ(out.messages.size(), 1u);
    // The second message's different value did not reach the reply.
    EXPECT_EQ(out.messages[0], bytes({0x10, 0x01}));  // answered from the first: suspended
    // Only one heartbeat reached the operation, although two messages were sent.
    EXPECT_EQ(lifecycle->heartbeats, 1);
}

// Unlike the OUT_OF_RANGE cases in RequestBodyRules, this size is refused by gRPC itself, with
// RESOURCE_EXHAUSTED, and the operation never runs, so checks stays 0.
TEST_F(Dispatch, FrameworkRefusesRequestsAboveItsBoundedReceiveLimit) {
    auto out = RawCall::run(server->channel(), "/velmora.policy.v1.PolicyService/CheckAction",
                            {padded_message(kFrameworkReceiveLimit + 1)});
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(policy->checks, 0);
}

// Identity passes, while gzip and deflate are expected to be refused with UNIMPLEMENTED; the final
// count shows only the identity call reached CheckAction.
TEST_F(Dispatch, RequestEncoding) {
    struct Case {
        const char* name;
        grpc_compression_algorithm algorithm;
        grpc::StatusCode code;
    };
    for (const auto& c : {Case{"identity", GRPC_COMPRESS_NONE, grpc::StatusCode::OK},
                          Case{"gzip", GRPC_COMPRESS_GZIP, grpc::StatusCode::UNIMPLEMENTED},
                          Case{"deflate", GRPC_COMPRESS_DEFLATE, grpc::StatusCode::UNIMPLEMENTED}}) {
        auto stub = velmora::policy::v1::PolicyService::NewStub(server->channel());
        grpc::ClientContext ctx;
        with_deadline(ctx);
        ctx.set_compression_algorithm(c.algorithm);
        velmora::policy::v1::CheckActionRequest request;
        request.set_trace_id(std::string(256, 'z'));  // large enough to be compressed
        velmora::policy::v1::CheckActionResponse response;
        EXPECT_EQ(stub->CheckAction(&ctx, request, &response).error_code(), c.code) << c.name;
    }
    EXPECT_EQ(policy->checks, 1);
}

// gRPC++ takes "grpc-encoding" for itself: it refuses the algorithms switched off, and otherwise decompresses
// only messages flagged as compressed, so a value it does not know, on an uncompressed message, never reaches
// the dispatch and the call is served. Sent by hand: gRPC clients send only what they compressed with.
TEST_F(Dispatch, TheEncodingHeaderOfAnUncompressedMessage) {
    struct Case {
        const char* encoding;
        const char* grpc_status;
    };
    const std::string empty_message(5, '\0');  // flag 0 (uncompressed), length 0
    // Counts the cases expected to be served, so the final check matches the operation's count
    // however many refused cases ended in a reset.
    int served = 0;
    // "0" is gRPC's OK; "12" is UNIMPLEMENTED in gRPC's numbering, the code RequestEncoding
    // expects for gzip and deflate.
    for (const auto& c : {Case{"identity", "0"}, Case{"br", "0"}, Case{"snappy", "0"}, Case{"gzip", "12"},
                          Case{"deflate", "12"}}) {
        SCOPED_TRACE(c.encoding);
        HttpOptions options;
        options.http2 = true;
        options.method = "POST";
        options.body = empty_message;
        options.headers = {"content-type: application/grpc", "te: trailers",
                           std::string("grpc-encoding: ") + c.encoding};
        // Sent over HTTP/2 to the TCP listener, with only the headers listed above, so the
        // grpc-encoding value is exactly the one under test.
        const auto reply =
            http_request("http://" + server->tcp_target() + "/velmora.policy.v1.PolicyService/CheckAction", options);
        const bool refused = std::string(c.grpc_status) != "0";
        // gRPC++ ends a call it refuses for a switched-off algorithm by resetting the stream right after its
        // trailers, and curl at times reads the reset first: then the refusal shows as the reset alone.
        if (refused && reply.code == CURLE_HTTP2_STREAM) continue;
        // A served call and a refusal that kept its trailers both complete at the HTTP level;
        // gRPC's own status is then read from the grpc-status header.
        ASSERT_EQ(reply.code, CURLE_OK);
        EXPECT_EQ(reply.header("grpc-status"), c.grpc_status) << reply.header("grpc-message");
        if (!refused) ++served;
    }
    EXPECT_EQ(policy->checks, served);
}

// The org_id of zezuz_id picks the test service's behaviour: two items then OK, one item then an
// error status, four large items, or a refusal before any item.
TEST_F(Dispatch, ServerStreamingDeliversItemsThenTrailers) {
    struct Case {
        const char* mode;
        std::size_t messages;
        grpc::StatusCode code;
        const char* message;
    };
    for (const auto& c : {Case{"two-then-end", 2, grpc::StatusCode::OK, ""},
                          Case{"one-then-status", 1, grpc::StatusCode::FAILED_PRECONDITION, "stream stopped"},
                          Case{"large", 4, grpc::StatusCode::OK, ""},
                          Case{"refuse", 0, grpc::StatusCode::UNAUTHENTICATED,
                               "op_control_stream requires a valid credential token"}}) {
        auto stub = velmora::policy::v1::PolicyService::NewStub(server->channel());
        grpc::ClientContext ctx;
        with_deadline(ctx);
        velmora::policy::v1::OpControlSubscribeRequest request;
        request.mutable_zezuz_id()->set_org_id(c.mode);
        auto reader = stub->OpControlStream(&ctx, request);
        std::vector<velmora::policy::v1::OpControlSignal> got;
        velmora::policy::v1::OpControlSignal signal;
        while (reader->Read(&signal)) got.push_back(signal);
        const grpc::Status status = reader->Finish();
        EXPECT_EQ(status.error_code(), c.code) << c.mode;
        EXPECT_EQ(status.error_message(), c.message) << c.mode;
        ASSERT_EQ(got.size(), c.messages) << c.mode;
        // The first item's op_id and the x-stream header are checked only when items arrived; the
        // refused stream ends before either.
        if (!got.empty()) {
            EXPECT_EQ(got[0].op_id(), "*");
            EXPECT_EQ(ctx.GetServerInitialMetadata().count("x-stream"), 1u);
        }
    }
}

// A server stream that ends with OK before any item yields no messages and no error.
TEST_F(Dispatch, ServerStreamingWithSkippedFieldsAndEmptyStream) {
    auto out = RawCall::run(server->channel(), "/velmora.approval.v1.ApprovalService/WatchApprovals",
                            {bytes({0x08, 0x05})}, good);
    EXPECT_TRUE(out.status.ok());
    EXPECT_TRUE(out.messages.empty());
}

// The "stop" id makes the test service end the call with PERMISSION_DENIED, so the ids after it
// are never read; accepted is checked only for calls that end OK.
TEST_F(Dispatch, ClientStreaming) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        grpc::StatusCode code;
        std::string message;
        std::uint64_t accepted;
    };
    const std::vector<Case> cases = {
        {"no events", {}, grpc::StatusCode::OK, "", 0},
        {"three events", {"a", "b", "c"}, grpc::StatusCode::OK, "", 3},
        {"stops early",
         {"a", "stop", "never-read", "never-read"},
         grpc::StatusCode::PERMISSION_DENIED,
         "audit event zezuz_id does not match the authenticated caller",
         0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> messages;
        for (const auto& id : c.ids) {
            velmora::audit::v1::AuditEvent event;
            event.set_event_id(id);
            messages.push_back(event.SerializeAsString());
        }
        // All events are sent as one client stream with the good token, since the audit service is
        // strict.
        auto out = RawCall::run(server->channel(), "/velmora.audit.v1.AuditService/StreamEvents", messages, good);
        EXPECT_EQ(out.status.error_code(), c.code) << c.name;
        EXPECT_EQ(out.status.error_message(), c.message) << c.name;
        if (c.code == grpc::StatusCode::OK) {
            ASSERT_EQ(out.messages.size(), 1u) << c.name;
            velmora::audit::v1::StreamEventsResponse response;
            ASSERT_TRUE(response.ParseFromString(out.messages[0]));
            EXPECT_EQ(response.accepted(), c.accepted) << c.name;
        }
    }
}

// A valid first message followed by a bad one: the per-message failure ends the whole call with
// INTERNAL, its text prefixed with "stream receive error: ".
TEST_F(Dispatch, ClientStreamingPullYieldsPerMessageFailures) {
    struct Case {
        const char* name;
        std::string bad;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"oversized", padded_message(4194305),
         "stream receive error: Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
         "bytes"},
        {"malformed", bytes({0x0A, 0x01, 0xFF}),
         "stream receive error: failed to decode Protobuf message: AuditEvent.event_id: invalid string value: data "
         "is not UTF-8 encoded"},
    };
    for (const auto& c : cases) {
        velmora::audit::v1::AuditEvent ok;
        ok.set_event_id("a");
        auto out = RawCall::run(server->channel(), "/velmora.audit.v1.AuditService/StreamEvents",
                                {ok.SerializeAsString(), c.bad}, good);
        EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INTERNAL) << c.name;
        EXPECT_EQ(out.status.error_message(), c.message) << c.name;
    }
}

// The client opens with an initial request at seq 10; the test service then sends 11, 12 and 13
// and ends its side, and the client acks each as it reads it.
TEST_F(Dispatch, BidirectionalStreamsRunIndependently) {
    auto stub = velmora::gateway::v1::InvalidationService::NewStub(server->channel());
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ctx.AddMetadata("x-vl-credential-token", "good");
    auto stream = stub->Subscribe(&ctx);
    velmora::gateway::v1::SubscribeRequest initial;
    initial.set_velmora_id("client-1");
    initial.mutable_initial()->set_last_seq_seen(10);
    ASSERT_TRUE(stream->Write(initial));
    std::vector<std::uint64_t> seqs;
    velmora::gateway::v1::InvalidationEvent event;
    while (stream->Read(&event)) {
        seqs.push_back(event.seq());
        velmora::gateway::v1::SubscribeRequest ack;
        ack.mutable_ack()->set_seq(event.seq());
        // Writing inside the read loop shows reads and writes interleave on the one stream; the
        // three acks are counted by the service.
        stream->Write(ack);
    }
    stream->WritesDone();
    // WritesDone comes only after the server has ended its side, so Finish returns the server's
    // status.
    EXPECT_TRUE(stream->Finish().ok());
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{11, 12, 13}));
    EXPECT_EQ(invalidation->acks, 3);
}

// A first message that is not an initial request ends the call with INVALID_ARGUMENT before any
// event is sent.
TEST_F(Dispatch, BidirectionalStatusBeforeAnyStream) {
    velmora::gateway::v1::SubscribeRequest refuse;
    refuse.set_velmora_id("refuse");
    auto out = RawCall::run(server->channel(), "/velmora.gateway.v1.InvalidationService/Subscribe",
                            {refuse.SerializeAsString()}, good);
    EXPECT_EQ(out.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(out.status.error_message(), "first message must be initial");
    EXPECT_TRUE(out.messages.empty());
}

// Over the Unix socket, the strict secrets operation gets the caller the good token names and
// reports it as "caller:agent-1".
TEST_F(Dispatch, StrictServiceOperationSeesTheCaller) {
    auto stub = velmora::secrets::v1::SecretsService::NewStub(server->channel(true));
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ctx.AddMetadata("x-vl-credential-token", "good");
    velmora::secrets::v1::DispatchToolRequest request;
    request.set_args_json("{}");
    velmora::secrets::v1::DispatchToolResponse response;
    ASSERT_TRUE(stub->DispatchTool(&ctx, request, &response).ok());
    ASSERT_EQ(response.resolved_names_size(), 1);
    EXPECT_EQ(response.resolved_names(0), "caller:agent-1");
}

// TopologyService is used with no methods overridden, so GetLineage is answered UNIMPLEMENTED with
// an empty message.
TEST_F(Dispatch, DefaultImplementationsAnswerUnimplemented) {
    auto stub = velmora::topology::v1::TopologyService::NewStub(server->channel());
    grpc::ClientContext ctx;
    with_deadline(ctx);
    ctx.AddMetadata("x-vl-credential-token", "good");
    velmora::topology::v1::GetLineageResponse response;
    const grpc::Status status = stub->GetLineage(&ctx, {}, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "");
}

// Both futures are taken before the call starts, so nothing the server sets on them can be missed.
TEST_F(Dispatch, ClientCancellationReleasesTheStream) {
    auto watch = std::make_shared<ReleaseWatch>();
    auto released = watch->released.get_future();
    auto token_cancelled = watch->token_cancelled.get_future();
    lifecycle->watch = watch;
    auto stub = velmora::zezuz::v1::ZezuzLifecycleService::NewStub(server->channel());
    grpc::ClientContext ctx;
    with_deadline(ctx);
    auto reader = stub->ControlStream(&ctx, {});
    // The cancel comes only after the server has parked the stream, so it hits a running call
    // rather than one still being set up.
    lifecycle->parked.wait_for(1);
    ctx.TryCancel();
    velmora::zezuz::v1::ControlCommand command;
    EXPECT_FALSE(reader->Read(&command));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // Waits until the server has let the stream go; the watch then reports whether the
    // cancellation reached the call's token.
    released.wait();
    EXPECT_TRUE(token_cancelled.get());
}

/// Many parked streams on two runtime workers: waiting streams hold no thread.
class ManyStreams : public grpc::ClientReadReactor<velmora::zezuz::v1::ControlCommand> {
public:
    // The deadline must be set before the call starts; StartRead is queued before StartCall, so
    // the first read begins as soon as the call does.
    void start(velmora::zezuz::v1::ZezuzLifecycleService::Stub& stub) {
        with_deadline(ctx_);
        stub.async()->ControlStream(&ctx_, &request_, this);
        StartRead(&command_);
        StartCall();
    }
    // A failed read means the stream has ended, so no further read is queued; OnDone then reports
    // the outcome. Each good read keeps the latest text and queues the next read.
    void OnReadDone(bool ok) override {
        if (!ok) return;
        received_ = command_.first().text();
        StartRead(&command_);
    }
    // Runs once per call, setting the promise to the last received text, or "error:" with the
    // message on a failed status.
    void OnDone(const grpc::Status& s) override { done_.set_value(s.ok() ? received_ : "error:" + s.error_message()); }
    // The future can be taken only once per object.
    std::future<std::string> result() { return done_.get_future(); }

private:
    // Owned by the reactor, which the test keeps alive in a vector until every result is in, since
    // the call uses these objects until OnDone.
    grpc::ClientContext ctx_;
    velmora::zezuz::v1::ControlStreamRequest request_;
    velmora::zezuz::v1::ControlCommand command_;
    std::string received_;
    std::promise<std::string> done_;
};

// Every stream is started before any is answered; once all 1000 are parked on the server, a single
// send_and_close reaches each one.
TEST_F(Dispatch, ThousandParkedStreamsOnTwoWorkers) {
    constexpr std::size_t kStreams = 1000;
    auto stub = velmora::zezuz::v1::ZezuzLifecycleService::NewStub(server->channel());
    std::vector<std::unique_ptr<ManyStreams>> streams;
    std::vector<std::future<std::string>> results;
    for (std::size_t i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<ManyStreams>());
        // The future is taken before start, so it is held before OnDone can set the promise.
        results.push_back(streams.back()->result());
        streams.back()->start(*stub);
    }
    lifecycle->parked.wait_for(kStreams);
    lifecycle->parked.send_and_close("halt");
    // Each get() blocks until that stream's OnDone; every one must have read "halt" and ended OK.
    for (auto& r : results) EXPECT_EQ(r.get(), "halt");
}

}  // namespace
}  // namespace vl::gateway::wire
