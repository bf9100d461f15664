#pragma once
// What one caller may hand the gateway to keep, and how much of it it may hold at once.
//
// Sizes. Every id and text an agent sends that the gateway keeps (in the registry and its database, in approval
// requests and their resolved history, in edges, in audit entries, in subscriber names, in the challenge store)
// is bounded in bytes. A call that carries a longer one is refused with status 3 and a text naming the field,
// its size and the bound, before anything of the call is stored.
//
// Holdings. What one agent can keep open or pile up (open streams of one method, approvals waiting inside its
// calls, stored edges, invalidation subscribers) is bounded per agent; the call that would go over is refused with
// status 8 and a text naming the bound, again before anything is stored. A place held by a stream or a waiting
// approval is given back when the stream or the wait ends (see limits::Quota); an edge keeps its place, since
// edges are kept. Callers that are not registered may still wait for approvals (a policy judges them alone), but
// they name themselves freely, so besides the per-agent bound they share one bound among all of them. A team's
// pending approvals are bounded too, so that the approvers' ListPending answer always fits one message.
//
// Totals. Registering an agent takes no more than a fresh key, so per-agent bounds alone do not bound the sum:
// open streams, held approvals and kept edges also have process-wide totals (limits::Totals), refused with status
// 8 at the total whoever asks. They are sized so that everything callers can keep stays within a stated amount of
// memory (README.md, "What one client can keep").
//
// The bounds are generous for real fleets: ids and names are a few dozen bytes (a did:key of an Ed25519 key is
// 56 characters), thousands of agents per team each keep a few streams, and no agent waits on more than a
// handful of human decisions at once. README.md lists them in one table; keep the two in step.

#include <cstddef>
#include <optional>
#include <string_view>

#include "gateway/src/iam/call.h"

namespace vl::gateway::limits {

// ---- Sizes: status 3 -------------------------------------------------------------------------------------------

/// Org, team and agent ids (the DID text), parent ids, subscriber ids, trace, span and event ids.
inline constexpr std::size_t kMaxIdBytes = 256;
/// Agent name, framework, version, each tool name, spawning tool, each metadata key.
inline constexpr std::size_t kMaxNameBytes = 256;
/// Delegation reason, each metadata value, the reason of a decision, the reason of a deregistration.
inline constexpr std::size_t kMaxTextBytes = 4096;
/// Tool names of one registration, and all of them together in bytes. The registry keeps them for the life of the
/// agent, so the total is what bounds the most one registration keeps (with the metadata's, about 40 KB).
inline constexpr std::size_t kMaxToolNames = 256;
inline constexpr std::size_t kMaxToolNameBytes = 16384;
/// Metadata entries of one registration, and all their keys and values together in bytes.
inline constexpr std::size_t kMaxMetadataEntries = 64;
inline constexpr std::size_t kMaxMetadataBytes = 16384;
/// The metadata JSON text of one reported edge.
inline constexpr std::size_t kMaxEdgeMetadataBytes = 4096;
/// Requests in one BatchCheck. A batch is answered whole or not at all, so every item's decision is held until the
/// last is decided and their lines are written together: the bound is what keeps one batch's memory to a few MB
/// however small its items (README.md, "The audit trail"), and it lets the batch's lines fit one agent's share of
/// the audit queue (audit::kAuditCallerShare, asserted where both are seen). Counted before the request is decoded.
inline constexpr std::size_t kMaxBatchItems = 256;

// ---- Holdings: status 8 ----------------------------------------------------------------------------------------

/// Open streams of one agent on one streaming method (OpControlStream, WatchApprovals, StreamEvents, Subscribe).
/// An agent's ControlStream is one at most anyway: opening another ends the earlier one.
inline constexpr std::size_t kMaxStreamsPerKind = 16;
/// Approvals one agent waits for at once, inside its CheckAction and BatchCheck calls.
inline constexpr std::size_t kMaxHeldApprovalsPerAgent = 128;
/// Approvals all unregistered callers together wait for at once. They have no team, so they are pending for one
/// team too (kMaxPendingApprovalsPerTeam): a larger bound would never be reached.
inline constexpr std::size_t kMaxHeldApprovalsUnregistered = 512;
/// Edges one agent has reported (edges are kept for the life of the process).
inline constexpr std::size_t kMaxEdgesPerAgent = 10000;
/// Invalidation subscribers the hub keeps for one agent, the last to open a stream on each (a subscriber outlives
/// its streams, with up to 1,024 unacknowledged events). At the bound, one of the agent's own subscribers without an
/// open stream makes room for its new one; with a stream open on each, the new one is refused. So one agent
/// fills at most this many places of the hub, and only many agents together can fill it.
inline constexpr std::size_t kMaxSubscribersPerAgent = 16;
/// Approvals pending for one team (its team id within its organisation; the approvals of agents without a team,
/// or without an organisation, count as one more team each way), waited for by any of its agents.
inline constexpr std::size_t kMaxPendingApprovalsPerTeam = 512;
/// The action text of an approval request: what the agent asks, cut at this many bytes.
inline constexpr std::size_t kMaxApprovalActionBytes = 1000;
/// The most one pending approval adds to a ListPending answer: its request id, the requesting agent's id and team
/// (each at most kMaxIdBytes), its action text (kMaxApprovalActionBytes) and condition text, two numbers and its
/// routing status (the gateway's own texts, or an escalation's approvers from the routing file), with their field
/// framing.
inline constexpr std::size_t kMaxPendingApprovalBytes = 2000;
/// The largest ListPending answer a client takes by default.
inline constexpr std::size_t kMaxListPendingAnswerBytes = 4194304;
// A caller sees its team's approvals, and those without a team or organisation: four teams at their bound.
static_assert(4 * kMaxPendingApprovalsPerTeam * kMaxPendingApprovalBytes < kMaxListPendingAnswerBytes);
static_assert(kMaxHeldApprovalsUnregistered <= kMaxPendingApprovalsPerTeam);
/// The largest GetTeamMembers answer a client takes by default. A caller sees its team's agents of its organisation
/// and those of its team without one; an agent whose entry would take some caller's answer past this is refused at
/// registration ("too many agents registered in this team (at most 4194304 bytes of GetTeamMembers entries)").
inline constexpr std::size_t kMaxTeamMembersAnswerBytes = 4194304;
/// The most one agent adds to a GetTeamMembers answer: its id (32 hex characters), name, team and spawning tool
/// (each at most 256 bytes), delegation reason (at most kMaxTextBytes), depth and status, with their field framing
/// (registry::team_listing_bytes). So a team always takes at least 850 agents, whatever they register with; agents
/// with short texts take about 100 bytes each (over 40,000 in one answer).
inline constexpr std::size_t kMaxTeamMemberBytes = 4929;
static_assert(850 * kMaxTeamMemberBytes <= kMaxTeamMembersAnswerBytes);
/// The largest GetZezuzTree answer a client takes by default. A tree holds its root and, through their parents, the
/// agents delegated from it (with a team or without one); an agent whose node would take its tree's answer past this
/// is refused at registration ("too many agents registered in this delegation tree (at most 4194304 bytes of
/// GetZezuzTree nodes)").
inline constexpr std::size_t kMaxTreeAnswerBytes = 4194304;
/// The most one agent adds to a GetZezuzTree answer: its entry, counted as for GetTeamMembers, and the node around it
/// (a field key and a length of at most four bytes; registry::tree_node_bytes). So a tree always takes at least 850
/// agents whatever they register with.
inline constexpr std::size_t kMaxTreeNodeBytes = kMaxTeamMemberBytes + 5;
static_assert(850 * kMaxTreeNodeBytes <= kMaxTreeAnswerBytes);

// ---- Totals: status 8 ------------------------------------------------------------------------------------------

/// Open streams of every agent and method together (ControlStream, OpControlStream, WatchApprovals, StreamEvents,
/// Subscribe).
inline constexpr std::size_t kMaxOpenStreams = 16384;
/// Approvals all callers together wait for at once.
inline constexpr std::size_t kMaxHeldApprovals = 4096;
/// Edges kept, reported by every agent together.
inline constexpr std::size_t kMaxKeptEdges = 65536;

// ---- Checks ----------------------------------------------------------------------------------------------------

/// Nullopt when `text` has at most `max` bytes, else status 3 "<field> is too long: N bytes (at most M)".
std::optional<iam::Status> check_length(std::string_view field, std::string_view text, std::size_t max);

/// Nullopt when `count` is at most `max`, else status 3 "<field> has too many entries: N (at most M)".
std::optional<iam::Status> check_count(std::string_view field, std::size_t count, std::size_t max);

/// Nullopt when `bytes` is at most `max`, else status 3 "<field> is too large: N bytes (at most M)", for a
/// total over several texts.
std::optional<iam::Status> check_total(std::string_view field, std::size_t bytes, std::size_t max);

/// The three texts of a wire agent id named `field`, each at most kMaxIdBytes: checked as "<field>.org_id",
/// "<field>.team_id" and "<field>.zezuz_id", in that order.
std::optional<iam::Status> check_agent_id(std::string_view field, std::string_view org_id, std::string_view team_id,
                                          std::string_view zezuz_id);

/// Status 8 "too many <what> (at most N)", for a caller at a holding bound.
iam::Status exhausted(std::string_view what, std::size_t max);

}  // namespace vl::gateway::limits
