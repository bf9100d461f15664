#pragma once
// The live, in-memory set of registered agents.
//
// Created once at start-up and shared by std::shared_ptr. Every query and status change locks one
// shard of one map at a time, only while it copies a value in or out. Registrations and
// deregistrations are additionally serialised by one registration lock, so lineage checks,
// inserts, removals and index entries never interleave: no two registrations can together form a
// cycle or a duplicate, and no index entry outlives its record. Readers never take that lock and
// may see a registration or removal half done (a record before its index entries, or the reverse).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/audit.h"
#include "core/identity.h"
#include "gateway/src/registry/control.h"
#include "gateway/src/registry/errors.h"
#include "gateway/src/registry/orphan.h"
#include "gateway/src/registry/record.h"

namespace vl::gateway::storage {
class StorageBackend;
}

namespace vl::gateway::registry {

/// Deepest delegation is kMaxDelegationDepth - 1: a child that would reach it is refused.
inline constexpr std::uint32_t kMaxDelegationDepth = 10;

/// Result of deregister: the removed record and the changes made to its descendants.
struct Deregistration {
    ZezuzRecord record;
    std::vector<OrphanEffect> effects;
};

struct RegistryState;

/// The most the agent adds to its team's GetTeamMembers answer: its entry (`TopologyZezuz`) as that answer frames it,
/// counted with the longest status text and a depth field whatever its depth, so that no later change of status or
/// lineage makes it larger. At most limits::kMaxTeamMemberBytes for texts within their bounds.
std::size_t team_listing_bytes(const ZezuzRecord& record);

/// The most the agent adds to its delegation tree's GetZezuzTree answer: its entry counted as team_listing_bytes
/// counts it, and the node around it, a field key and a length. Every node's length is below the answer's, so in an
/// answer within 2^28 bytes a length takes at most four bytes. At most limits::kMaxTreeNodeBytes for texts within
/// their bounds.
std::size_t tree_node_bytes(const ZezuzRecord& record);

class ZezuzRegistry {
public:
    /// An empty registry without storage.
    ZezuzRegistry();
    ~ZezuzRegistry();
    ZezuzRegistry(ZezuzRegistry&&) noexcept;
    ZezuzRegistry& operator=(ZezuzRegistry&&) noexcept;

    /// Attaches (or replaces) the storage handle and returns the registry:
    /// `auto r = ZezuzRegistry().with_storage(backend);`
    ZezuzRegistry with_storage(std::shared_ptr<storage::StorageBackend> backend) &&;

    /// The attached storage handle, or null. The registry never writes to storage itself.
    const std::shared_ptr<storage::StorageBackend>& storage() const;

    // ---- Registration and queries ------------------------------------------------------------

    /// Checks tenant ids, lineage depth, cycles and duplicates, then inserts the record and
    /// updates the parent's children and the team, org and token indexes. The record's own
    /// depth, root and parent text are stored as given; its suspend reasons and refused calls start
    /// empty, whatever it holds. (`register` is a C++ keyword.)
    /// With `max_team_listing_bytes`, an agent of a team is refused (TeamFull) when the GetTeamMembers answer of
    /// some caller of its team would then hold more than that many bytes: a caller of the team within an
    /// organisation sees the team's agents of that organisation and those without one, so the agents of one
    /// organisation and those without one together stay within it (team_listing_bytes each). Agents restored
    /// from storage are registered without it.
    /// With `max_tree_bytes`, an agent whose parent is registered is refused (TreeFull) when its node would take
    /// the GetZezuzTree answer of the parent's tree past that many bytes (tree_node_bytes each), team or no team.
    /// A tree only ever splits otherwise (a deregistration makes each child's subtree a tree of its own), so every
    /// tree, and every subtree a deregistration promotes to roots, stays within it.
    RegistryResult<void> register_zezuz(ZezuzRecord record,
                                        std::optional<std::size_t> max_team_listing_bytes = std::nullopt,
                                        std::optional<std::size_t> max_tree_bytes = std::nullopt);

    /// The record as it is now, or null. The snapshot is immutable and never changes under the
    /// caller; later changes to the agent produce new snapshots. Copy it to edit a private copy.
    RecordSnapshot get(const ZezuzKey& id) const;

    /// Runs `read(const ZezuzRecord&)` on the record under its shard's read lock (for callers
    /// that need a few fields without taking a snapshot); false when the agent is unknown.
    /// `read` must be short and must not call into the registry.
    template <class F>
    bool read_record(const ZezuzKey& id, F&& read) const {
        return visit_record(id, &invoke_callback<F, const ZezuzRecord&>, erase_callback(read));
    }

    /// Runs `update(ZezuzRecord&)` on a copy of the record that then replaces it, under the
    /// shard's write lock, for one field update (for example the heartbeat's last-seen time);
    /// false when the agent is unknown. `update` must be short, must not call into the registry,
    /// and must not change the id, parent links, tenant ids or token, which the indexes mirror.
    template <class F>
    bool update_record(const ZezuzKey& id, F&& update) {
        return change_record(id, &invoke_callback<F, ZezuzRecord&>, erase_callback(update));
    }

    /// Whether the agent is one restored from storage that has not registered again since: registered, holding no
    /// token, with a recorded public key.
    bool awaits_registration(const ZezuzKey& id) const;

    /// A registration again of a restored agent: its record before and after.
    struct Reregistration {
        RecordSnapshot previous;
        RecordSnapshot current;
    };

    /// Registers again an agent restored from storage (awaits_registration) that proves its recorded key: the
    /// record takes what `record` declares, as a first registration of it would (token, parent and lineage, risk
    /// tier, tool names, description, metadata, enforcement mode, last-seen time), and keeps what it holds of its
    /// own: its registration time, status and suspensions, and the children that registered under it meanwhile,
    /// which move with it (their depths and root follow its new place). Checked as register_zezuz checks a new
    /// agent, with its whole subtree: the deepest descendant within kMaxDelegationDepth (MaxDepthExceeded names its
    /// depth), no cycle, and with `max_tree_bytes` the parent's tree answer taking the subtree; with
    /// `max_team_listing_bytes`, an entry that grows must fit its team's answers. AlreadyRegistered, with nothing
    /// changed, when the agent holds a token, has no recorded key or another one (compared ignoring letter case),
    /// or is not registered. All under the registration lock, so of two such calls only one succeeds.
    RegistryResult<Reregistration> register_restored(ZezuzRecord record,
                                                     std::optional<std::size_t> max_team_listing_bytes = std::nullopt,
                                                     std::optional<std::size_t> max_tree_bytes = std::nullopt);

    /// Takes back a register_restored whose registration could not be completed (its row was not stored): puts back
    /// what `previous` declared (no token, its old place) while the agent still holds `token`; the children that
    /// registered under it meanwhile stay, and move back with it. False when the agent no longer holds `token`.
    bool undo_register_restored(const ZezuzRecord& previous, std::string_view token);

    /// What the delegation tree the agent is in adds at most to its GetZezuzTree answer (tree_node_bytes of each of
    /// its agents); 0 for an unknown agent. Registrations with `max_tree_bytes` keep it within that; those without it
    /// (direct calls; agents restored from storage, which come back without their parents) may take it past.
    std::size_t tree_answer_bytes(const ZezuzKey& id) const;

    /// A copy of the agent's children, in registration order; empty when unknown.
    std::vector<ZezuzKey> children_of(const ZezuzKey& id) const;

    /// The parent chain, nearest first, without the agent itself. Stops at a record without a
    /// parent or at a parent that is not registered (which is still listed). Unknown agent: empty.
    /// At most kMaxDelegationDepth - 1 ids, the ancestors of the deepest delegation: a longer chain
    /// only forms when an agent whose children were left with it as their parent registers again
    /// under another parent, and is cut there, so that a lineage stays a few entries whatever
    /// agents do.
    std::vector<ZezuzKey> ancestors_of(const ZezuzKey& id) const;

    /// Ids registered under the team, in no particular order.
    std::vector<ZezuzKey> team_members(std::string_view team_id) const;

    /// The agent's lineage for audit entries, with metadata fallbacks for team and org; nullopt
    /// for an unknown agent.
    std::optional<core::AuditLineage> lineage(const ZezuzKey& id) const;

    /// Exact lookup in the token index.
    std::optional<ZezuzKey> find_by_credential_token(std::string_view token) const;

    /// Number of registered agents.
    std::size_t size() const;

    // ---- Lifecycle ---------------------------------------------------------------------------

    /// Sets the status of a registered agent to Suspended(reason) and records `reason` among its
    /// distinct suspend reasons, with `refused` among its refused calls when given: a call of a tool
    /// already noted keeps the larger LLM cost (a call a budget refuses for one amount it refuses for a
    /// larger one), so the calls noted stay one per tool the caller names. True when `reason` was not
    /// recorded yet since the agent registered or was last resumed (a new suspension for it). An unknown
    /// agent is NotFound, with nothing recorded.
    RegistryResult<bool> suspend_zezuz(const ZezuzKey& id, SuspendReason reason,
                                       std::optional<RefusedCall> refused = std::nullopt);

    /// Forgets the agent's suspend reasons, refused calls and the stream told, and sets its status to Active,
    /// whatever it was.
    RegistryResult<void> resume_zezuz(const ZezuzKey& id);

    /// Sets Active an agent that is Suspended(reason) and has no other reason recorded since its last
    /// resume, and forgets `reason` and its refused calls; true when it did. With `checked`, only while
    /// its refused calls are still those (the ones found no longer refused): a call refused meanwhile
    /// keeps it suspended. An agent suspended for anything else as well stays as it is. One change of
    /// the record: it never interleaves with a suspension.
    bool resume_if_only(const ZezuzKey& id, SuspendReason reason, const std::vector<RefusedCall>* checked = nullptr);

    /// The distinct reasons recorded since the last resume, in the order first recorded.
    std::vector<SuspendReason> suspend_reasons(const ZezuzKey& id) const;

    /// Removes the agent (closing its control stream) and its index entries, then applies
    /// `policy` to its descendants. Concurrent readers may see the steps one by one.
    RegistryResult<Deregistration> deregister(const ZezuzKey& id, OrphanPolicy policy);

    /// Sets Deregistered on every Active agent whose team has a maximum age and whose age
    /// (`now_unix_secs` minus its registration second, at least 0) exceeds it. Records stay.
    /// Returns the retired ids in visiting order.
    std::vector<ZezuzKey> sweep_aged_agents(std::int64_t now_unix_secs);

    /// Sets the maximum age, in whole seconds, of the active agents of a team (sweep input).
    void set_team_max_age(std::string team_id, std::uint64_t max_age_secs);

    /// Opens a new control stream (capacity kControlChannelCapacity) for a registered agent. An
    /// earlier stream of the agent ends, because its sender is dropped.
    RegistryResult<ControlReceiver> open_control_stream(const ZezuzKey& id);

    /// The sending end of the agent's open control stream, or nullopt.
    std::optional<ControlSender> control_sender(const ZezuzKey& id) const;

    /// The sending end of the agent's open control stream when the agent is suspended for its budget and that
    /// stream has not been told so yet; from then on that stream counts as told, until the agent is resumed. Asked
    /// by whoever would tell it, after a suspension and after a stream is opened alike: whichever way the two
    /// interleave, every stream open or opened while the suspension lasts is handed out once, and a stream
    /// replaced meanwhile leaves the telling to the one that replaced it. Nullopt otherwise.
    std::optional<ControlSender> control_sender_to_tell(const ZezuzKey& id);

    // ---- Storage -----------------------------------------------------------------------------

    /// Registers every stored agent (as a root, Active, without token); returns how many were
    /// registered. Agents already in memory are skipped. Without storage: 0. Run once at
    /// start-up, before any service accepts calls.
    boost::asio::awaitable<RegistryResult<std::size_t>> rehydrate_from_storage();

private:
    // Callbacks cross into the implementation as a plain function pointer and context, so they
    // cost no allocation on the request path.
    template <class F, class Arg>
    static void invoke_callback(Arg record, void* callback) {
        (*static_cast<std::remove_reference_t<F>*>(callback))(record);
    }
    template <class F>
    static void* erase_callback(F& callback) {
        return const_cast<void*>(static_cast<const void*>(std::addressof(callback)));
    }
    bool visit_record(const ZezuzKey& id, void (*fn)(const ZezuzRecord&, void*), void* callback) const;
    bool change_record(const ZezuzKey& id, void (*fn)(ZezuzRecord&, void*), void* callback);

    std::unique_ptr<RegistryState> state_;
};

}  // namespace vl::gateway::registry
