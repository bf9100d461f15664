#include "gateway/src/invalidation/service.h"

#include "gateway/src/iam/grpc_auth.h"
#include "gateway/src/limits/limits.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vl::gateway::invalidation {

namespace asio = boost::asio;

namespace {

using Event = pb::InvalidationEvent;

// The caller's organisation and team as it registered, the organisation also when it has no team: a caller
// without a team must not share subscribers or events with those of other organisations.
Tenant caller_tenant(const wire::Extensions& extensions) {
    const auto* caller = extensions.get<iam::VerifiedCaller>();
    if (caller == nullptr) return Tenant{};
    return Tenant{caller->org_id, caller->team_id};
}

// Applies the client's acknowledgements until its side of the stream ends. Only `ack` requests count, always
// against the subscriber the first request named.
asio::awaitable<void> read_acks(wire::InboundStream<pb::SubscribeRequest> inbound, std::shared_ptr<InvalidationHub> hub,
                                Tenant tenant, std::string velmora_id) {
    for (;;) {
        auto pull = inbound.next();
        auto next = co_await std::move(pull);
        if (!next.has_value() || !next.value()) co_return;
        const pb::SubscribeRequest& request = *next.value();
        if (request.kind_case() == pb::SubscribeRequest::kAck) hub->ack(tenant, velmora_id, request.ack().seq());
    }
}

// The replay list first, then live events. A receiver that fell more than the channel's capacity behind
// skips what it lost without telling the client: those events stay in the ring for a later replay.
struct EventSource {
    std::vector<SharedEvent> replay;
    std::size_t replayed = 0;
    platform::BroadcastReceiver<SharedEvent> receiver;
    limits::Place place;  // the caller's place among its open streams, given back with the stream
    StreamHold hold;      // keeps the subscriber in the hub while the stream is open; records when it closed

    asio::awaitable<std::optional<wire::StreamItem<Event>>> next() {
        if (replayed < replay.size()) co_return wire::StreamItem<Event>(*replay[replayed++]);
        if (!replay.empty()) {
            replay.clear();
            replay.shrink_to_fit();
            replayed = 0;
        }
        for (;;) {
            auto recv = receiver.recv();
            auto r = co_await std::move(recv);
            switch (r.status) {
                case platform::BroadcastRecv<SharedEvent>::Value: co_return wire::StreamItem<Event>(*r.value);
                case platform::BroadcastRecv<SharedEvent>::Lagged: continue;
                case platform::BroadcastRecv<SharedEvent>::Closed:
                case platform::BroadcastRecv<SharedEvent>::Empty: co_return std::nullopt;
            }
        }
    }
};

}  // namespace

std::string hub_full_text(const HubFull& full) {
    return "too many invalidation subscribers: all " + std::to_string(full.max_subscribers) +
           " have an open stream or unacknowledged events from a stream closed less than " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(full.owed_grace).count()) +
           " s ago; acknowledge the events you hold or close unused streams, then retry";
}

iam::Status agent_full_status(const AgentFull& full) {
    return limits::exhausted("invalidation subscribers kept for this agent", full.max_per_agent);
}

wire::StreamResult<Event> InvalidationServiceImpl::subscribe(
    wire::Request<wire::InboundStream<pb::SubscribeRequest>> request) {
    using Answer = wire::Result<wire::StreamResponse<Event>>;
    Tenant tenant = caller_tenant(request.extensions);
    // The strict interceptor always attaches the caller; were there none, all such callers would share one count.
    const auto* caller = request.extensions.get<iam::VerifiedCaller>();
    const registry::ZezuzKey holder = caller != nullptr ? caller->zezuz_id : registry::ZezuzKey{};
    wire::InboundStream<pb::SubscribeRequest> inbound = std::move(request.message);

    // Taken when the stream starts, before its first request is read: a stream counts against its agent's bound
    // and the gateway's total whether or not that request ever comes, and a refused stream creates no subscriber.
    auto place = open_streams_->take(holder);
    if (!place) co_return Answer(std::move(place).error());

    auto pull = inbound.next();
    auto first = co_await std::move(pull);
    if (!first.has_value()) co_return Answer(std::move(first).error());
    if (!first.value()) {
        co_return Answer(wire::Status::error(wire::code::kInvalidArgument, std::string(kStreamClosedBeforeInitial)));
    }
    const pb::SubscribeRequest& opening = *first.value();
    if (opening.velmora_id().empty()) {
        co_return Answer(wire::Status::error(wire::code::kInvalidArgument, std::string(kVelmoraIdRequired)));
    }
    // The id names the subscriber the hub keeps, with its ring, after the stream is gone.
    if (auto too_long = limits::check_length("velmora_id", opening.velmora_id(), limits::kMaxIdBytes)) {
        co_return Answer(std::move(*too_long));
    }
    // An opening `ack` (or no kind) counts as "seen nothing"; its acknowledgement is not applied.
    const std::uint64_t last_seen =
        opening.kind_case() == pb::SubscribeRequest::kInitial ? opening.initial().last_seq_seen() : 0;

    auto subscribed = hub_->subscribe(opening.velmora_id(), tenant, last_seen, holder.bytes());
    if (!subscribed) {
        if (const auto* agent_full = std::get_if<AgentFull>(&subscribed.error())) {
            co_return Answer(agent_full_status(*agent_full));
        }
        co_return Answer(wire::Status::error(wire::code::kResourceExhausted,
                                             hub_full_text(std::get<HubFull>(subscribed.error()))));
    }
    Subscription subscription = std::move(subscribed).value();

    // Nothing waits for or cancels the reader: it ends when the client half-closes or the call goes away.
    auto executor = co_await asio::this_coro::executor;
    auto reader = read_acks(std::move(inbound), hub_, std::move(tenant), opening.velmora_id());
    asio::co_spawn(executor, std::move(reader), asio::detached);

    wire::StreamResponse<Event> response;
    response.stream = wire::MessageStream<Event>::from_source(
        EventSource{std::move(subscription.replay), 0, std::move(subscription.receiver), std::move(*place),
                    std::move(subscription.hold)});
    co_return Answer(std::move(response));
}

}  // namespace vl::gateway::invalidation
