// Suspension, resumption, deregistration with orphan handling, the age sweep and control streams.

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "core/identity.h"
#include "gateway/src/registry/state.h"
#include "gateway/src/registry/store.h"

namespace vl::gateway::registry {
namespace {

using Visited = IdSet;

OrphanEffect make_effect(const ZezuzKey& id, std::string previous, const char* new_status, const char* action) {
    return OrphanEffect{core::to_uuid_string(id.bytes()), std::move(previous), new_status, action, id};
}

std::int64_t unix_seconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<ZezuzKey> children_copy(const RegistryState& state, const ZezuzKey& id) {
    return state.agents.read(id, [](const ZezuzRecord& r) { return r.children; }).value_or(std::vector<ZezuzKey>{});
}

/// Adds `reason` to the record's distinct suspend reasons; true when it was not among them.
bool record_reason(ZezuzRecord& record, const SuspendReason& reason) {
    auto& reasons = record.suspend_reasons;
    if (std::find(reasons.begin(), reasons.end(), reason) != reasons.end()) return false;
    reasons.push_back(reason);
    return true;
}

/// Notes a refused call: one per tool, with the larger LLM cost of the calls of that tool.
void note_refused(ZezuzRecord& record, RefusedCall refused) {
    for (RefusedCall& noted : record.refused_calls) {
        if (noted.tool != refused.tool) continue;
        if (refused.llm_cost_usd && (!noted.llm_cost_usd || *noted.llm_cost_usd < *refused.llm_cost_usd)) {
            noted.llm_cost_usd = refused.llm_cost_usd;
        }
        return;
    }
    record.refused_calls.push_back(std::move(refused));
}

// Parents before children, depth first. Children lists mirror the acyclic parent links; the
// visited set is a cheap guard that keeps every walk finite regardless.
void apply_suspend_subtree(RegistryState& state, const ZezuzKey& start, std::vector<OrphanEffect>& effects,
                           Visited& visited) {
    std::vector<ZezuzKey> stack{start};
    while (!stack.empty()) {
        const ZezuzKey d = stack.back();
        stack.pop_back();
        if (!visited.insert(d).second) continue;
        std::vector<ZezuzKey> kids;
        std::string previous;
        const bool found = state.agents.modify(d, [&](ZezuzRecord& r) {
            kids = r.children;
            previous = debug_string(r.status);
            r.status = ZezuzStatus::suspended(SuspendReason::parent_deregistered());
            // Recorded like every other reason, so that a later suspension for another reason that ends (a budget
            // back within its limit) does not make the agent active again.
            record_reason(r, SuspendReason::parent_deregistered());
        });
        if (found) effects.push_back(make_effect(d, std::move(previous), "suspended:parent_deregistered", "suspended"));
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
}

// The child becomes a root (its status is left as it was); the depths below it are renumbered
// from 1, while their parent links and roots are kept.
void apply_promote(RegistryState& state, const ZezuzKey& child, std::vector<OrphanEffect>& effects) {
    std::vector<ZezuzKey> kids;
    std::string previous;
    const bool found = state.agents.modify(child, [&](ZezuzRecord& r) {
        previous = debug_string(r.status);
        r.parent.reset();
        r.parent_zezuz_id.reset();
        r.depth = 0;
        r.root_zezuz_id.reset();
        kids = r.children;
    });
    if (found) effects.push_back(make_effect(child, std::move(previous), "active:root", "promoted_to_root"));

    Visited visited{child};
    std::vector<std::pair<ZezuzKey, std::uint32_t>> stack;
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, 1);
    while (!stack.empty()) {
        const ZezuzKey d = stack.back().first;
        const std::uint32_t depth = stack.back().second;
        stack.pop_back();
        if (!visited.insert(d).second) continue;
        std::vector<ZezuzKey> grandchildren;
        state.agents.modify(d, [&](ZezuzRecord& r) {
            r.depth = depth;
            grandchildren = r.children;
        });
        for (auto it = grandchildren.rbegin(); it != grandchildren.rend(); ++it) stack.emplace_back(*it, depth + 1);
    }
}

// Children before their parent. Every removed agent loses its control stream and all its index
// entries, so neither its token nor its organisation can later resolve to another record.
void apply_cascade(RegistryState& state, const ZezuzKey& start, std::vector<OrphanEffect>& effects, Visited& visited,
                   std::vector<ControlSlot>& dropped_senders) {
    std::vector<std::pair<ZezuzKey, bool>> stack{{start, false}};
    while (!stack.empty()) {
        const auto [d, expanded] = stack.back();
        stack.pop_back();
        if (!expanded) {
            if (!visited.insert(d).second) continue;
            stack.emplace_back(d, true);
            const std::vector<ZezuzKey> kids = children_copy(state, d);
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, false);
            continue;
        }
        if (auto slot = state.control_senders.remove(d)) dropped_senders.push_back(std::move(*slot));
        auto removed = state.agents.remove(d);
        if (!removed) continue;
        remove_indexes(state, *removed);
        effects.push_back(make_effect(d, debug_string(removed->status), "deregistered", "deregistered"));
    }
}

// The deregistered agent leaves its tree, and every descendant with it: each child's subtree becomes a tree of its
// own, topped by the child (promoted to a root, or left with a parent that has gone), or is removed too
// (`subtrees_removed`). Walks the children lists as they are before the orphan policy applies.
void split_tree(RegistryState& state, const ZezuzRecord& removed, const std::vector<ZezuzKey>& children,
                bool subtrees_removed) {
    const ZezuzKey& id = removed.zezuz_id;
    const ZezuzKey top = tree_top(state, id);
    RegistryState::Tree* left = nullptr;  // the tree the agent leaves, unless it was its top
    if (top == id) {
        state.trees.erase(id);
    } else {
        state.tree_tops.erase(id);
        if (auto found = state.trees.find(top); found != state.trees.end()) left = &found->second;
    }
    const auto take = [&](std::size_t bytes, std::size_t agents) {
        if (left == nullptr) return;
        left->bytes -= std::min(left->bytes, bytes);
        left->descendants -= std::min(left->descendants, agents);
    };
    take(tree_node_bytes(removed), 1);

    Visited visited{id};
    for (const ZezuzKey& child : children) {
        std::vector<ZezuzKey> members;
        std::size_t bytes = 0;
        std::vector<ZezuzKey> stack{child};
        while (!stack.empty()) {
            const ZezuzKey d = stack.back();
            stack.pop_back();
            if (!visited.insert(d).second) continue;
            std::vector<ZezuzKey> kids;
            const bool found = state.agents
                                   .read(d,
                                         [&](const ZezuzRecord& r) {
                                             bytes += tree_node_bytes(r);
                                             kids = r.children;
                                             return true;
                                         })
                                   .has_value();
            if (!found) continue;
            members.push_back(d);
            state.tree_tops.erase(d);
            stack.insert(stack.end(), kids.begin(), kids.end());
        }
        take(bytes, members.size());
        if (subtrees_removed || members.size() < 2) continue;
        state.trees.insert_or_assign(child, RegistryState::Tree{bytes, members.size() - 1});
        for (const ZezuzKey& member : members) {
            if (member != child) state.tree_tops.insert_or_assign(member, child);
        }
    }
    if (left != nullptr && left->descendants == 0) state.trees.erase(top);
}

}  // namespace

RegistryResult<bool> ZezuzRegistry::suspend_zezuz(const ZezuzKey& id, SuspendReason reason,
                                                  std::optional<RefusedCall> refused) {
    // The reasons live in the record: recorded only for a registered agent, in the same change as its status.
    bool added = false;
    const bool found = state_->agents.modify(id, [&](ZezuzRecord& r) {
        r.status = ZezuzStatus::suspended(reason);
        added = record_reason(r, reason);
        if (refused) note_refused(r, std::move(*refused));
    });
    if (!found) return RegistryError::not_found(id);
    return added;
}

bool ZezuzRegistry::resume_if_only(const ZezuzKey& id, SuspendReason reason, const std::vector<RefusedCall>* checked) {
    const auto only = [&](const ZezuzRecord& r) {
        // A suspension for another reason recorded meanwhile has also set the status: it is then not `reason`'s.
        if (!r.status.is_suspended() || !(r.status.reason == reason)) return false;
        if (checked && r.refused_calls != *checked) return false;
        return std::all_of(r.suspend_reasons.begin(), r.suspend_reasons.end(),
                           [&](const SuspendReason& recorded) { return recorded == reason; });
    };
    // Read first: a record that stays as it is is not copied.
    if (!state_->agents.read(id, only).value_or(false)) return false;
    bool resumed = false;
    state_->agents.modify(id, [&](ZezuzRecord& r) {
        if (!only(r)) return;
        r.status = ZezuzStatus::active();
        r.suspend_reasons.clear();
        r.refused_calls.clear();
        r.told_stream = 0;
        resumed = true;
    });
    return resumed;
}

RegistryResult<void> ZezuzRegistry::resume_zezuz(const ZezuzKey& id) {
    const bool found = state_->agents.modify(id, [](ZezuzRecord& r) {
        r.status = ZezuzStatus::active();
        r.suspend_reasons.clear();
        r.refused_calls.clear();
        r.told_stream = 0;
    });
    if (!found) return RegistryError::not_found(id);
    return {};
}

std::vector<SuspendReason> ZezuzRegistry::suspend_reasons(const ZezuzKey& id) const {
    return state_->agents.read(id, [](const ZezuzRecord& r) { return r.suspend_reasons; })
        .value_or(std::vector<SuspendReason>{});
}

RegistryResult<Deregistration> ZezuzRegistry::deregister(const ZezuzKey& id, OrphanPolicy policy) {
    // Control senders are destroyed when this function returns, after every lock is released;
    // dropping a sender ends its agent's control stream.
    std::vector<ControlSlot> dropped_senders;
    if (auto slot = state_->control_senders.remove(id)) dropped_senders.push_back(std::move(*slot));

    // Removals take the registration lock so that they never interleave with a registration's
    // insert and index entries for the same agents (see register_zezuz).
    std::lock_guard lock(state_->registration_lock);
    const std::vector<ZezuzKey> children = children_copy(*state_, id);
    auto removed = state_->agents.remove(id);
    if (!removed) return RegistryError::not_found(id);
    remove_indexes(*state_, *removed);
    split_tree(*state_, *removed, children, policy != kOrphanSuspendSubtree && policy != kOrphanPromoteChildren);

    std::vector<OrphanEffect> effects;
    Visited visited{id};
    for (const ZezuzKey& child : children) {
        switch (policy) {
            case kOrphanSuspendSubtree: apply_suspend_subtree(*state_, child, effects, visited); break;
            case kOrphanPromoteChildren: apply_promote(*state_, child, effects); break;
            default: apply_cascade(*state_, child, effects, visited, dropped_senders); break;
        }
    }
    return Deregistration{*removed, std::move(effects)};
}

std::vector<ZezuzKey> ZezuzRegistry::sweep_aged_agents(std::int64_t now_unix_secs) {
    // Copy the limits first: no step holds two maps' locks at once.
    std::unordered_map<std::string, std::uint64_t> limits;
    state_->team_max_age.for_each([&](const std::string& team, std::uint64_t max) { limits.emplace(team, max); });
    if (limits.empty()) return {};

    std::vector<ZezuzKey> collected;
    state_->agents.for_each([&](const ZezuzKey& id, const ZezuzRecord& r) {
        if (!r.status.is_active() || !r.team_id) return;
        auto limit = limits.find(*r.team_id);
        if (limit == limits.end()) return;
        const std::int64_t registered = unix_seconds(r.registered_at);
        const std::uint64_t age = now_unix_secs > registered ? static_cast<std::uint64_t>(now_unix_secs) -
                                                                   static_cast<std::uint64_t>(registered)
                                                             : 0;
        if (age > limit->second) collected.push_back(id);
    });
    for (const ZezuzKey& id : collected) {
        state_->agents.modify(id, [](ZezuzRecord& r) { r.status = ZezuzStatus::deregistered(); });
    }
    return collected;
}

void ZezuzRegistry::set_team_max_age(std::string team_id, std::uint64_t max_age_secs) {
    state_->team_max_age.insert_or_replace(team_id, max_age_secs);
}

RegistryResult<ControlReceiver> ZezuzRegistry::open_control_stream(const ZezuzKey& id) {
    if (!state_->agents.contains(id)) return RegistryError::not_found(id);
    auto [sender, receiver] = platform::make_channel<ControlItem>(kControlChannelCapacity);
    const std::uint64_t generation = state_->control_generation.fetch_add(1, std::memory_order_relaxed) + 1;
    // The replaced sender is destroyed here, outside the map's lock; that ends the earlier stream.
    state_->control_senders.insert_or_replace(id, ControlSlot{generation, std::move(sender)}).reset();
    // A deregistration in between would have found no sender to drop: take ours back so the
    // stream ends instead of outliving the agent.
    if (!state_->agents.contains(id)) {
        state_->control_senders.erase_if(id, [&](const ControlSlot& slot) { return slot.generation == generation; })
            .reset();
    }
    return RegistryResult<ControlReceiver>(std::move(receiver));
}

std::optional<ControlSender> ZezuzRegistry::control_sender(const ZezuzKey& id) const {
    return state_->control_senders.read(id, [](const ControlSlot& slot) { return slot.sender; });
}

std::optional<ControlSender> ZezuzRegistry::control_sender_to_tell(const ZezuzKey& id) {
    std::optional<ControlSlot> slot = state_->control_senders.read(id, [](const ControlSlot& open) { return open; });
    if (!slot) return std::nullopt;
    // Streams are numbered in the order they open: one told is newer than every stream opened before it.
    const auto untold = [&](const ZezuzRecord& r) {
        const auto& reasons = r.suspend_reasons;
        return r.status.is_suspended() && r.told_stream < slot->generation &&
               std::find(reasons.begin(), reasons.end(), SuspendReason::budget_exceeded()) != reasons.end();
    };
    // Read first: the record is copied only to note a stream told. The note and the test are one change of the
    // record, so of a suspension's telling and a stream's opening only one hands this stream out. Had the stream
    // been replaced since it was read, the one that replaced it is newer: once that one is told, this one is not
    // handed out; before, it is (its command then finds the stream ended), and the newer one still is.
    if (!state_->agents.read(id, untold).value_or(false)) return std::nullopt;
    bool claimed = false;
    state_->agents.modify(id, [&](ZezuzRecord& r) {
        if (!untold(r)) return;
        r.told_stream = slot->generation;
        claimed = true;
    });
    if (!claimed) return std::nullopt;
    return std::move(slot->sender);
}

}  // namespace vl::gateway::registry
