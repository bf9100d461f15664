// Invalidation events stay in their organisation, over the real server: agents registered without a team decide
// each other's held calls, more of them than a subscriber's replay ring holds. Their organisation's subscribers (a
// team's and those without a team) hear of every one; another organisation's hear of none, and keep the event
// they have not acknowledged.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "gateway/src/invalidation/hub.h"
#include "services_gateway.h"
#include "waiting_checks.h"

#include "velmora/policy/v1/policy.grpc.pb.h"

namespace vl::gateway::service::testing {
namespace {

namespace apb = ::velmora::approval::v1;
namespace ipb = ::velmora::gateway::v1;
namespace ppb = ::velmora::policy::v1;
using namespace std::chrono_literals;

/// An agent's tenant as its registration keeps it: an empty id is no id.
invalidation::Tenant tenant_of(const TestAgent& agent) {
    invalidation::Tenant tenant;
    if (!agent.org.empty()) tenant.org_id = agent.org;
    if (!agent.team.empty()) tenant.team_id = agent.team;
    return tenant;
}

bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

/// One Subscribe stream of an agent, read event by event.
class Stream {
public:
    Stream(ipb::InvalidationService::Stub& stub, const TestAgent& who, const std::string& id,
           std::uint64_t last_seen = 0) {
        authenticate(context_, who);
        set_deadline(context_, 300s);
        rw_ = stub.Subscribe(&context_);
        ipb::SubscribeRequest first;
        first.set_velmora_id(id);
        first.mutable_initial()->set_last_seq_seen(last_seen);
        (void)rw_->Write(first);
        rw_->WaitForInitialMetadata();
    }
    ~Stream() {
        context_.TryCancel();
        (void)rw_->Finish();
    }
    /// "seq:request_id" of the next event, or "ended".
    std::string next() {
        ipb::InvalidationEvent event;
        if (!rw_->Read(&event)) return "ended";
        return std::to_string(event.seq()) + ":" + event.approval_resolved().request_id();
    }

private:
    grpc::ClientContext context_;
    std::unique_ptr<grpc::ClientReaderWriter<ipb::SubscribeRequest, ipb::InvalidationEvent>> rw_;
};

ppb::CheckActionRequest deploy(const TestAgent& agent) {
    return tool_call(Agent{agent.org, agent.team, agent.did, agent.token}, "deploy", R"({"env":"prod"})");
}

TEST(OrganisationEvents, ApprovalsOfAgentsWithoutATeamReachOnlyTheirOrganisation) {
    ServicesGateway gateway;
    auto approvals = apb::ApprovalService::NewStub(gateway.channel());
    auto policy = ppb::PolicyService::NewStub(gateway.channel());
    auto invalidation = ipb::InvalidationService::NewStub(gateway.channel());
    const TestAgent asker = gateway.agent("acme", "", "did:key:zAcmeAsker");
    const TestAgent decider = gateway.agent("acme", "", "did:key:zAcmeDecider");
    const TestAgent acme_core = gateway.agent("acme", "core", "did:key:zAcmeCore");
    const TestAgent globex = gateway.agent("globex", "core", "did:key:zGlobex");
    const TestAgent globex_mate = gateway.agent("globex", "core", "did:key:zGlobexMate");
    const TestAgent globex_loose = gateway.agent("globex", "", "did:key:zGlobexLoose");

    // Every subscriber under one client id: four organisation and team pairs, four subscribers.
    auto decide = [&](const TestAgent& by, const std::string& id) {
        apb::DecideResponse decided;
        const grpc::Status status = approve_as(*approvals, by, id, decided);
        return status.ok() && decided.success();
    };
    Stream globex_desk(*invalidation, globex, "desk");
    Stream globex_loose_desk(*invalidation, globex_loose, "desk");
    Stream acme_core_desk(*invalidation, acme_core, "desk");
    Stream acme_loose_desk(*invalidation, asker, "desk");
    EXPECT_EQ(gateway.hub()->subscriber_count(), 4u);

    // Globex's own event, which its client reads and does not acknowledge.
    const std::string own = gateway.file_approval(globex).to_string();
    ASSERT_TRUE(decide(globex_mate, own));
    ASSERT_EQ(globex_desk.next(), "1:" + own);

    // Held calls of an acme agent without a team, decided by another one, in rounds within the bounds on held and
    // pending approvals, more than a replay ring holds. Acme's clients read as the events come (one that does not
    // read falls behind and skips, as any stream may).
    constexpr std::size_t kRound = 100;
    constexpr std::size_t kDecided = 12 * kRound;
    static_assert(kDecided > invalidation::kSubscriberCapacity);
    std::vector<std::string> heard[2];
    std::vector<std::jthread> readers;  // a failed check leaves them to the streams' deadline
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&, i] {
            Stream& stream = i == 0 ? acme_core_desk : acme_loose_desk;
            while (heard[i].size() < kDecided) {
                heard[i].push_back(stream.next());
                if (heard[i].back() == "ended") return;
            }
        });
    }
    std::vector<std::string> decided_ids;
    for (std::size_t round = 0; round < kDecided / kRound; ++round) {
        WaitingChecks held(*policy);
        for (std::size_t i = 0; i < kRound; ++i) held.start(deploy(asker));
        ASSERT_TRUE(eventually([&] { return gateway.queue()->pending_count() == kRound; })) << round;
        for (const auto& view : gateway.queue()->list_pending()) {
            ASSERT_EQ(view.team_id, std::nullopt);
            ASSERT_EQ(view.org_id, "acme");
            ASSERT_TRUE(decide(decider, view.id.to_string()));
            decided_ids.push_back(view.id.to_string());
        }
        for (const auto& status : held.wait_answered(kRound)) ASSERT_TRUE(status.ok()) << status.error_message();
    }

    // Acme's subscribers, with a team and without one, hear of each.
    for (auto& reader : readers) reader.join();
    for (const auto& events : heard) {
        ASSERT_EQ(events.size(), kDecided);
        std::set<std::string> ids;
        for (std::size_t seq = 1; seq <= kDecided; ++seq) {
            const std::string prefix = std::to_string(seq) + ":";
            ASSERT_TRUE(events[seq - 1].starts_with(prefix)) << events[seq - 1];
            ids.insert(events[seq - 1].substr(prefix.size()));
        }
        EXPECT_EQ(ids, std::set<std::string>(decided_ids.begin(), decided_ids.end()));
    }

    // Globex's subscribers heard nothing of them: the next event each gets is globex's next one. An event of globex's
    // agent without a team reaches both of them.
    const std::string second = gateway.file_approval(globex).to_string();
    ASSERT_TRUE(decide(globex_mate, second));
    const std::string loose = gateway.file_approval(globex_loose).to_string();
    ASSERT_TRUE(decide(globex_mate, loose));
    EXPECT_EQ(globex_desk.next(), "2:" + second);
    EXPECT_EQ(globex_desk.next(), "3:" + loose);
    EXPECT_EQ(globex_loose_desk.next(), "1:" + loose);

    // Its unacknowledged events are all still there to replay.
    EXPECT_EQ(gateway.hub()->held_events(tenant_of(globex), "desk"), (std::vector<std::uint64_t>{1, 2, 3}));
    Stream again(*invalidation, globex, "desk");
    EXPECT_EQ(again.next(), "1:" + own);
    EXPECT_EQ(again.next(), "2:" + second);
    EXPECT_EQ(again.next(), "3:" + loose);
    // Acme's rings hold their organisation's newest events, a ring's worth.
    const auto acme_held = gateway.hub()->held_events(tenant_of(acme_core), "desk");
    ASSERT_TRUE(acme_held);
    EXPECT_EQ(acme_held->size(), invalidation::kSubscriberCapacity);
    EXPECT_EQ(acme_held->back(), kDecided);
}

}  // namespace
}  // namespace vl::gateway::service::testing
