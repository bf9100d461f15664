#include "gateway/src/service/audit_service.h"

#include <limits>

#include "core/json_text.h"
#include "core/time.h"
#include "gateway/src/limits/limits.h"
#include "gateway/src/service/caller_tenant.h"
#include "gateway/src/service/convert.h"
#include "gateway/src/wire/auth.h"
#include "platform/log.h"
#include "platform/log_limiter.h"

namespace vl::gateway::service {

using log = platform::log::Module<"vl_gateway::service::audit_service">;

namespace {

// An event may only be about its reporter; one without an agent is about nobody and is refused too.
bool reported_by_caller(const audit_pb::AuditEvent& event, const iam::VerifiedCaller& caller) {
    return event.has_zezuz_id() && registry_key_of(event.zezuz_id()) == caller.zezuz_id;
}

core::AuditEventType event_type_of(std::int32_t decision) {
    switch (decision) {
        case 1: return core::AuditEventType::ToolCallIntercepted;
        case 3: return core::AuditEventType::ApprovalRequested;
        case 4: return core::AuditEventType::CredentialLeakBlocked;
        default: return core::AuditEventType::PolicyViolation;  // 2, 0 and every unknown code
    }
}

// The event's own time; without one (no `occurred_at`, or one left at 0), the time the gateway takes it in: a
// line and a row dated 1970 would be deleted by the next retention run.
std::uint64_t timestamp_ns_of(const audit_pb::AuditEvent& event) {
    if (!event.has_occurred_at() || event.occurred_at().unix_ms() == 0) return core::now_unix_nanos();
    const std::uint64_t ms = event.occurred_at().unix_ms();
    constexpr std::uint64_t kPerMs = 1'000'000;
    if (ms > std::numeric_limits<std::uint64_t>::max() / kPerMs) return std::numeric_limits<std::uint64_t>::max();
    return ms * kPerMs;
}

// Members in ascending byte order of their keys.
std::string payload_of(const audit_pb::AuditEvent& event) {
    core::JsonObject out;
    if (event.detail_case() == audit_pb::AuditEvent::kToolCallDetail) {
        out.text("action", event.tool_call_detail().tool_name());
    }
    return out.integer("action_type", event.action_type())
        .text("event_id", event.event_id())
        .text("parent_span_id", event.parent_span_id())
        .text("span_id", event.span_id())
        .finish();
}

// The registered record's own team (no metadata fallback), delegation facts, depth and root; the organisation
// and parent stay out of reported events' lineage.
core::AuditLineage lineage_of(const registry::ZezuzRegistry& registry, const registry::ZezuzKey& key) {
    core::AuditLineage lineage;
    registry.read_record(key, [&](const registry::ZezuzRecord& record) {
        lineage.team_id = record.team_id;
        lineage.delegation_reason = record.delegation_reason;
        lineage.spawned_by_tool = record.spawned_by_tool;
        lineage.depth = record.depth;
        if (record.root_zezuz_id) lineage.root_zezuz_id = record.root_zezuz_id->bytes();
    });
    return lineage;
}

// Nullopt for an event the caller may report as it is: about the caller itself (status 7 otherwise), with the
// texts its entry keeps within their bounds (status 3 otherwise).
std::optional<wire::Status> check_event(const audit_pb::AuditEvent& event, const iam::VerifiedCaller& caller) {
    if (!reported_by_caller(event, caller)) {
        return status(wire::code::kPermissionDenied, std::string(kEventOfAnotherAgent));
    }
    const std::pair<std::string_view, std::string_view> ids[] = {
        {"event_id", event.event_id()}, {"span_id", event.span_id()}, {"parent_span_id", event.parent_span_id()}};
    for (const auto& [field, text] : ids) {
        if (auto too_long = limits::check_length(field, text, limits::kMaxIdBytes)) return too_long;
    }
    if (event.detail_case() != audit_pb::AuditEvent::kToolCallDetail) return std::nullopt;
    return limits::check_length("tool_name", event.tool_call_detail().tool_name(), limits::kMaxNameBytes);
}

}  // namespace

core::AuditEntry reported_event_entry(const audit_pb::AuditEvent& event, const registry::ZezuzKey& key,
                                      const registry::ZezuzRegistry& registry) {
    const core::ZezuzId agent = core_zezuz_id(event.zezuz_id().zezuz_id());
    core::SessionId session{};
    if (!event.trace_id().empty()) session = session_id_of(event.trace_id());
    return core::AuditEntry::unchained(timestamp_ns_of(event), event_type_of(event.decision()), agent, session,
                                       payload_of(event), lineage_of(registry, key));
}

AuditServiceImpl::AuditServiceImpl(audit::AuditProducer audit, std::shared_ptr<registry::ZezuzRegistry> registry,
                                   const limits::Totals& totals)
    : audit_(std::move(audit)),
      registry_(std::move(registry)),
      streams_(limits::Quota::create(limits::kMaxStreamsPerKind, "open StreamEvents streams for this agent",
                                     totals.open_streams)) {}

asio::awaitable<std::optional<std::uint64_t>> AuditServiceImpl::ingest_event(const audit_pb::AuditEvent& event,
                                                                             const registry::ZezuzKey& key) const {
    core::AuditEntry entry = reported_event_entry(event, key, *registry_);
    const std::uint64_t caller = audit::caller_key(key.bytes());
    if (auto ticket = audit_.try_submit(entry, caller)) co_return ticket;
    auto waiting = audit_.submit_waiting(std::move(entry), caller);
    co_return co_await std::move(waiting);
}

namespace {

wire::Status not_recorded() { return status(wire::code::kUnavailable, std::string(kEventNotRecorded)); }

}  // namespace

wire::UnaryResult<audit_pb::ReportEventsResponse> AuditServiceImpl::report_events(
    wire::Request<audit_pb::ReportEventsRequest> request) {
    using Answer = wire::Result<wire::Response<audit_pb::ReportEventsResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kReportUnauthenticated));
    const registry::ZezuzKey key = caller->zezuz_id;

    for (const audit_pb::AuditEvent& event : request.message.events()) {
        if (auto refused = check_event(event, *caller)) co_return Answer(std::move(*refused));
    }
    audit_pb::ReportEventsResponse response;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    for (const audit_pb::AuditEvent& event : request.message.events()) {
        auto ingesting = ingest_event(event, key);
        last = co_await std::move(ingesting);
        if (!last) co_return Answer(not_recorded());
        if (!first) first = last;
        response.add_event_ids(event.event_id());
    }
    // Tickets are in file order: once the last event's line is settled, every earlier one is. The events are
    // acknowledged only when no write among them failed.
    if (last) {
        auto written = audit_.written(*last, *first);
        if (!co_await std::move(written)) co_return Answer(not_recorded());
    }
    co_return Answer(wire::Response<audit_pb::ReportEventsResponse>(std::move(response)));
}

wire::UnaryResult<audit_pb::StreamEventsResponse> AuditServiceImpl::stream_events(
    wire::Request<wire::InboundStream<audit_pb::AuditEvent>> request) {
    using Answer = wire::Result<wire::Response<audit_pb::StreamEventsResponse>>;
    const iam::VerifiedCaller* caller = verified_caller(request.extensions);
    if (caller == nullptr) co_return Answer(unauthenticated(kStreamUnauthenticated));
    const iam::VerifiedCaller who = *caller;
    auto place = streams_->take(who.zezuz_id);  // given back with this frame, however the call ends
    if (!place) co_return Answer(std::move(place).error());

    std::uint64_t accepted = 0;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
    for (;;) {
        auto pull = request.message.next();
        auto next = co_await std::move(pull);
        if (!next.has_value()) {
            const std::string text = next.error().message;
            // A client cancelling its streams, or sending what does not decode, causes one per stream: one
            // line a second stands for them all.
            constexpr std::string_view kReceiveError = "stream_events receive error";
            platform::log::limited().error(log::target, kReceiveError, kReceiveError, {{"error", text}});
            co_return Answer(status(wire::code::kInternal, "stream receive error: " + text));
        }
        if (!next.value()) break;
        const audit_pb::AuditEvent& event = *next.value();
        if (auto refused = check_event(event, who)) co_return Answer(std::move(*refused));
        auto ingesting = ingest_event(event, who.zezuz_id);
        last = co_await std::move(ingesting);
        if (!last) co_return Answer(not_recorded());
        if (!first) first = last;
        ++accepted;
    }
    if (last) {
        auto written = audit_.written(*last, *first);
        if (!co_await std::move(written)) co_return Answer(not_recorded());
    }
    audit_pb::StreamEventsResponse response;
    response.set_accepted(accepted);
    co_return Answer(wire::Response<audit_pb::StreamEventsResponse>(std::move(response)));
}

wire::InterceptedDispatcher audit_dispatcher(std::shared_ptr<AuditServiceImpl> service,
                                             std::shared_ptr<const registry::ZezuzRegistry> registry) {
    return wire::InterceptedDispatcher{wire::make_dispatcher(std::shared_ptr<wire::AuditService>(std::move(service))),
                                       wire::strict_auth_interceptor(std::move(registry))};
}

}  // namespace vl::gateway::service
