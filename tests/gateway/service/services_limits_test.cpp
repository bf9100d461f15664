// The bounds of the approval, audit, topology and invalidation services over the real server, each at its edge:
// the texts they keep (status 3, nothing stored), the edges one agent may report and the streams one agent may
// keep open (status 8; a closed stream gives its place back).

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "gateway/src/limits/limits.h"
#include "outcome.h"
#include "services_gateway.h"
#include "stream_cap.h"
#include "tests/gateway/audit/audit_support.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace aupb = ::velmora::audit::v1;
namespace tpb = ::velmora::topology::v1;
namespace ipb = ::velmora::gateway::v1;
using namespace std::chrono_literals;

std::string too_long(std::string_view field, std::size_t size, std::size_t max) {
    return std::string(field) + " is too long: " + std::to_string(size) + " bytes (at most " + std::to_string(max) +
           ")";
}

std::string text(std::size_t n) { return std::string(n, 'a'); }

aupb::AuditEvent event_of(const TestAgent& agent, const std::string& event_id) {
    aupb::AuditEvent event;
    *event.mutable_zezuz_id() = agent.wire_id();
    event.set_event_id(event_id);
    event.set_decision(velmora::policy::v1::DECISION_ALLOW);
    return event;
}

/// The event ids of the audit file's entries, in file order.
std::vector<std::string> event_ids_in(const std::filesystem::path& file) {
    std::vector<std::string> ids;
    for (const std::string& line : vl::testing::whole_lines(file)) {
        const auto entry = nlohmann::json::parse(line);
        const auto payload = nlohmann::json::parse(entry.at("payload").get<std::string>());
        if (payload.contains("event_id")) ids.push_back(payload.at("event_id"));
    }
    return ids;
}

class ServicesLimits : public ::testing::Test {
protected:
    template <class Service>
    std::unique_ptr<typename Service::Stub> stub() {
        return Service::NewStub(gateway.channel());
    }

    /// Runs one unary call as `caller`.
    template <class Invoke>
    Outcome call(const TestAgent& caller, Invoke invoke) {
        grpc::ClientContext context;
        authenticate(context, caller);
        set_deadline(context);
        return outcome_of(invoke(context));
    }

    Outcome report(const TestAgent& caller, const std::vector<aupb::AuditEvent>& events) {
        aupb::ReportEventsRequest request;
        for (const auto& event : events) *request.add_events() = event;
        aupb::ReportEventsResponse response;
        auto audit = stub<aupb::AuditService>();
        return call(caller, [&](auto& c) { return audit->ReportEvents(&c, request, &response); });
    }

    /// Sends `events` on one StreamEvents call as `caller` and half-closes it.
    Outcome stream_events(const TestAgent& caller, const std::vector<aupb::AuditEvent>& events) {
        auto audit = stub<aupb::AuditService>();
        grpc::ClientContext context;
        authenticate(context, caller);
        set_deadline(context);
        aupb::StreamEventsResponse response;
        auto writer = audit->StreamEvents(&context, &response);
        for (const auto& event : events) {
            if (!writer->Write(event)) break;  // the server has answered already
        }
        writer->WritesDone();
        return outcome_of(writer->Finish());
    }

    Outcome report_edge(tpb::TopologyService::Stub& topology, const TestAgent& caller, const TestAgent& from,
                        const TestAgent& to, const std::string& metadata = {}) {
        tpb::ReportEdgeRequest request;
        request.set_source_zezuz_id(from.hex());
        request.set_target_zezuz_id(to.hex());
        request.set_edge_type("calls");
        request.set_metadata_json(metadata);
        tpb::ReportEdgeResponse response;
        return call(caller, [&](auto& c) { return topology.ReportEdge(&c, request, &response); });
    }

    /// Reports `count` edges from `from` to `to` as `caller` straight to the topology service, without the server
    /// in between (ten thousand calls through it take long under the sanitizers); the outcomes that are not OK.
    std::vector<Outcome> report_edges_in_process(const TestAgent& caller, const TestAgent& from, const TestAgent& to,
                                                 std::size_t count) {
        return gateway.run([&]() -> asio::awaitable<std::vector<Outcome>> {
            std::vector<Outcome> failed;
            for (std::size_t n = 0; n < count; ++n) {
                wire::Request<tpb::ReportEdgeRequest> request;
                request.extensions.insert(iam::VerifiedCaller{caller.key, caller.team, caller.org});  // both set
                request.message.set_source_zezuz_id(from.hex());
                request.message.set_target_zezuz_id(to.hex());
                request.message.set_edge_type("calls");
                auto reporting = gateway.topology_service()->report_edge(std::move(request));
                auto reported = co_await std::move(reporting);
                if (!reported.has_value()) {
                    failed.push_back({static_cast<grpc::StatusCode>(reported.error().code), reported.error().message});
                }
            }
            co_return failed;
        });
    }

    /// Waits until the audit file holds an entry for each of `ids`; false if it never does.
    bool written(const std::vector<std::string>& ids) {
        for (int i = 0; i < 3000; ++i) {
            const auto in_file = event_ids_in(gateway.audit_file());
            if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
                    return std::find(in_file.begin(), in_file.end(), id) != in_file.end();
                })) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    ServicesGateway gateway;
};

TEST_F(ServicesLimits, ReportedEventTextsAreBoundedAndARefusedBatchIngestsNothing) {
    const TestAgent agent = gateway.agent("acme", "red", "did:key:zReporter");
    using limits::kMaxIdBytes, limits::kMaxNameBytes;
    struct Case {
        std::string field;
        std::size_t bound;
        std::function<void(aupb::AuditEvent&, std::size_t)> fill;
    };
    const std::vector<Case> cases{
        {"event_id", kMaxIdBytes, [](auto& e, std::size_t n) { e.set_event_id(text(n)); }},
        {"span_id", kMaxIdBytes, [](auto& e, std::size_t n) { e.set_span_id(text(n)); }},
        {"parent_span_id", kMaxIdBytes, [](auto& e, std::size_t n) { e.set_parent_span_id(text(n)); }},
        {"tool_name", kMaxNameBytes,
         [](auto& e, std::size_t n) { e.mutable_tool_call_detail()->set_tool_name(text(n)); }},
    };
    std::vector<std::string> accepted;
    for (const Case& c : cases) {
        aupb::AuditEvent at_bound = event_of(agent, c.field + "-at-bound");
        c.fill(at_bound, c.bound);
        EXPECT_EQ(report(agent, {at_bound}), Outcome{}) << c.field;
        accepted.push_back(at_bound.event_id());

        // The valid first event of a refused batch is not ingested either.
        aupb::AuditEvent over = event_of(agent, c.field + "-over");
        c.fill(over, c.bound + 1);
        const Outcome refused{grpc::StatusCode::INVALID_ARGUMENT, too_long(c.field, c.bound + 1, c.bound)};
        EXPECT_EQ(report(agent, {event_of(agent, c.field + "-before"), over}), refused) << c.field;

        // A stream takes its events one by one: the one at the bound before the refused one stays ingested.
        aupb::AuditEvent streamed = event_of(agent, c.field + "-streamed");
        c.fill(streamed, c.bound);
        EXPECT_EQ(stream_events(agent, {streamed, over}), refused) << c.field;
        accepted.push_back(streamed.event_id());
    }
    gateway.shutdown();
    EXPECT_EQ(event_ids_in(gateway.audit_file()), accepted);
}

TEST_F(ServicesLimits, EdgeMetadataAndTheEdgesOfOneAgentAreBounded) {
    auto topology = stub<tpb::TopologyService>();
    const TestAgent reporter = gateway.agent("acme", "red", "did:key:zEdgeReporter");
    const TestAgent other = gateway.agent("acme", "red", "did:key:zEdgeOther");
    using limits::kMaxEdgeMetadataBytes, limits::kMaxEdgesPerAgent;

    // A JSON string of exactly the bound, and one byte more.
    const std::string at_bound = "\"" + text(kMaxEdgeMetadataBytes - 2) + "\"";
    EXPECT_EQ(report_edge(*topology, reporter, reporter, other, at_bound), Outcome{});
    EXPECT_EQ(report_edge(*topology, reporter, reporter, other, "\"" + text(kMaxEdgeMetadataBytes - 1) + "\""),
              (Outcome{grpc::StatusCode::INVALID_ARGUMENT,
                       too_long("metadata_json", kMaxEdgeMetadataBytes + 1, kMaxEdgeMetadataBytes)}));
    ASSERT_EQ(gateway.edges()->edges().size(), 1u);

    // All but the last place, then the last one and the first refusal over the server.
    ASSERT_EQ(report_edges_in_process(reporter, reporter, other, kMaxEdgesPerAgent - 2), std::vector<Outcome>{});
    EXPECT_EQ(report_edge(*topology, reporter, reporter, other), Outcome{});
    const Outcome refused{grpc::StatusCode::RESOURCE_EXHAUSTED,
                          "too many edges reported by this agent (at most " + std::to_string(kMaxEdgesPerAgent) + ")"};
    EXPECT_EQ(report_edge(*topology, reporter, reporter, other), refused);
    // Counted by who reports, not by the agents an edge joins.
    EXPECT_EQ(report_edge(*topology, reporter, other, reporter), refused);
    EXPECT_EQ(gateway.edges()->edges().size(), kMaxEdgesPerAgent);
    EXPECT_EQ(report_edge(*topology, other, reporter, other), Outcome{});
}

TEST_F(ServicesLimits, TheReasonOfADecisionIsBounded) {
    auto approvals = stub<apb::ApprovalService>();
    const TestAgent requester = gateway.agent("acme", "red", "did:key:zAsker");
    const TestAgent approver = gateway.agent("acme", "red", "did:key:zDecider");
    const auto decide = [&](const platform::Uuid& id, std::size_t reason) {
        apb::DecideRequest request;
        request.set_request_id(id.to_string());
        request.set_decision(apb::DECISION_TYPE_REJECT);
        request.set_reason(text(reason));
        apb::DecideResponse response;
        const Outcome o = call(approver, [&](auto& c) { return approvals->Decide(&c, request, &response); });
        EXPECT_TRUE(o.code != grpc::StatusCode::OK || response.success());
        return o;
    };
    const platform::Uuid id = gateway.file_approval(requester);
    EXPECT_EQ(decide(id, limits::kMaxTextBytes + 1),
              (Outcome{grpc::StatusCode::INVALID_ARGUMENT,
                       too_long("reason", limits::kMaxTextBytes + 1, limits::kMaxTextBytes)}));
    EXPECT_EQ(gateway.queue()->list_pending().size(), 1u);
    EXPECT_EQ(decide(id, limits::kMaxTextBytes), Outcome{});
    EXPECT_TRUE(gateway.queue()->list_pending().empty());
}

TEST_F(ServicesLimits, TheSubscriberIdIsBounded) {
    auto invalidation = stub<ipb::InvalidationService>();
    const TestAgent agent = gateway.agent("acme", "red", "did:key:zSubscriber");
    const auto subscribe = [&](std::size_t size, bool* received) {
        grpc::ClientContext context;
        authenticate(context, agent);
        set_deadline(context);
        auto stream = invalidation->Subscribe(&context);
        ipb::SubscribeRequest first;
        first.set_velmora_id(text(size));
        first.mutable_initial();
        stream->Write(first);
        stream->WaitForInitialMetadata();
        // An open stream receives the event for its tenant; a refused one has ended.
        gateway.hub()->approval_resolved("approval-1", 1, invalidation::Tenant{"acme", "red"});
        ipb::InvalidationEvent event;
        *received = stream->Read(&event);
        if (*received) context.TryCancel();
        return outcome_of(stream->Finish());
    };
    bool received = false;
    EXPECT_EQ(subscribe(limits::kMaxIdBytes + 1, &received),
              (Outcome{grpc::StatusCode::INVALID_ARGUMENT,
                       too_long("velmora_id", limits::kMaxIdBytes + 1, limits::kMaxIdBytes)}));
    EXPECT_FALSE(received);
    EXPECT_EQ(gateway.hub()->subscriber_count(), 0u);
    EXPECT_EQ(subscribe(limits::kMaxIdBytes, &received).code, grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(received);
    EXPECT_EQ(gateway.hub()->subscriber_count(), 1u);
}

TEST_F(ServicesLimits, OpenSubscribeStreamsAreBoundedPerAgent) {
    auto invalidation = stub<ipb::InvalidationService>();
    const TestAgent agents[] = {gateway.agent("acme", "red", "did:key:zListener"),
                                gateway.agent("acme", "red", "did:key:zOtherListener")};
    using Stream = grpc::ClientReaderWriter<ipb::SubscribeRequest, ipb::InvalidationEvent>;
    StreamMethod<ipb::InvalidationEvent, Stream> method;
    method.refusal =
        "too many open Subscribe streams for this agent (at most " + std::to_string(limits::kMaxStreamsPerKind) + ")";
    int opened = 0;
    method.open = [&](int who) {
        return open_stream<ipb::InvalidationEvent>([&](grpc::ClientContext& context) {
            authenticate(context, agents[who]);
            auto stream = invalidation->Subscribe(&context);
            // A subscriber of its own for every stream: new names do not buy more streams.
            ipb::SubscribeRequest first;
            first.set_velmora_id("listener-" + std::to_string(opened++));
            first.mutable_initial();
            stream->Write(first);
            return stream;
        });
    };
    method.one_item_to_all = [&] {
        gateway.hub()->approval_resolved("approval-1", 1, invalidation::Tenant{"acme", "red"});
    };
    expect_stream_cap(method, limits::kMaxStreamsPerKind);
    // The cap and the one reopened (within the subscribers the agent may keep: the reopened one takes the place of
    // the cancelled one once the agent is at that bound), and the other agent's: the refused streams opened no
    // subscriber.
    EXPECT_EQ(gateway.hub()->subscribers_of(agents[0].key.bytes()),
              std::min(limits::kMaxStreamsPerKind + 1, limits::kMaxSubscribersPerAgent));
    EXPECT_EQ(gateway.hub()->subscribers_of(agents[1].key.bytes()), 1u);
}

TEST_F(ServicesLimits, OpenWatchApprovalsStreamsAreBoundedPerAgent) {
    auto approvals = stub<apb::ApprovalService>();
    const TestAgent agents[] = {gateway.agent("acme", "red", "did:key:zWatcher"),
                                gateway.agent("acme", "red", "did:key:zOtherWatcher")};
    const TestAgent requester = gateway.agent("acme", "red", "did:key:zWatched");
    StreamMethod<apb::ApprovalUpdate> method;
    method.refusal = "too many open WatchApprovals streams for this agent (at most " +
                     std::to_string(limits::kMaxStreamsPerKind) + ")";
    method.open = [&](int who) {
        return open_stream<apb::ApprovalUpdate>([&](grpc::ClientContext& context) {
            authenticate(context, agents[who]);
            return approvals->WatchApprovals(&context, apb::WatchApprovalsRequest());
        });
    };
    method.one_item_to_all = [&] { (void)gateway.file_approval(requester); };
    expect_stream_cap(method, limits::kMaxStreamsPerKind);
}

TEST_F(ServicesLimits, OpenStreamEventsCallsAreBoundedPerAgent) {
    auto audit = stub<aupb::AuditService>();
    const TestAgent agent = gateway.agent("acme", "red", "did:key:zStreamer");
    const TestAgent other = gateway.agent("acme", "red", "did:key:zOtherStreamer");
    struct Stream {
        grpc::ClientContext context;
        aupb::StreamEventsResponse response;
        std::unique_ptr<grpc::ClientWriter<aupb::AuditEvent>> writer;
    };
    int sent = 0;
    // Opens a stream and sends one event on it; the id of that event.
    const auto open = [&](const TestAgent& who, std::vector<std::unique_ptr<Stream>>& into) {
        auto stream = std::make_unique<Stream>();
        authenticate(stream->context, who);
        set_deadline(stream->context, 60s);
        stream->writer = audit->StreamEvents(&stream->context, &stream->response);
        const std::string id = "streamed-" + std::to_string(sent++);
        (void)stream->writer->Write(event_of(who, id));  // false when the server has answered already
        into.push_back(std::move(stream));
        return id;
    };
    // Half-closes the newest stream of `streams`; its outcome.
    const auto finish = [](std::vector<std::unique_ptr<Stream>>& streams) {
        auto stream = std::move(streams.back());
        streams.pop_back();
        stream->writer->WritesDone();
        return outcome_of(stream->writer->Finish());
    };

    // Each open stream shows it is open by the event it has ingested.
    std::vector<std::unique_ptr<Stream>> open_streams;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < limits::kMaxStreamsPerKind; ++i) ids.push_back(open(agent, open_streams));
    ASSERT_TRUE(written(ids));

    std::vector<std::unique_ptr<Stream>> probes;
    (void)open(agent, probes);
    EXPECT_EQ(finish(probes), (Outcome{grpc::StatusCode::RESOURCE_EXHAUSTED,
                                       "too many open StreamEvents streams for this agent (at most " +
                                           std::to_string(limits::kMaxStreamsPerKind) + ")"}));
    (void)open(other, probes);
    EXPECT_EQ(finish(probes), Outcome{});

    // A cancelled stream gives its place back once the server has seen it go.
    open_streams.front()->context.TryCancel();
    EXPECT_EQ(open_streams.front()->writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
    open_streams.erase(open_streams.begin());
    bool reopened = false;
    for (int attempt = 0; attempt < 1000 && !reopened; ++attempt) {
        (void)open(agent, probes);
        const Outcome o = finish(probes);
        reopened = o == Outcome{};
        if (!reopened) {
            EXPECT_EQ(o.code, grpc::StatusCode::RESOURCE_EXHAUSTED);
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(reopened) << "no place came back after a stream was cancelled";
    for (auto& stream : open_streams) {
        stream->context.TryCancel();
        (void)stream->writer->Finish();
    }
}

}  // namespace
}  // namespace vl::gateway::service::testing
