#pragma once
// Loaded policy documents by scope, and the per-document facts prepared once at
// load so that evaluation never parses, compiles or looks anything up by text.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "gateway/src/policy/document.h"
#include "gateway/src/policy/scope.h"
#include "platform/decimal.h"

namespace date {
class time_zone;
}

namespace vl::gateway::engine {

/// A validated document with what evaluation needs from it precomputed.
struct PreparedDocument {
    std::shared_ptr<const policy::PolicyDocument> document;
    /// Zone of `schedule.active_hours`, or null when absent or not an IANA name.
    const date::time_zone* schedule_zone = nullptr;
    /// Some tools entry's approval expression reads a context variable.
    bool approval_refs_context = false;
    /// `budget` limits as exact decimals (absent when not set or not convertible).
    std::optional<platform::Decimal> daily_limit;
    std::optional<platform::Decimal> monthly_limit;
    std::optional<platform::Decimal> org_daily_limit;
    std::optional<platform::Decimal> org_monthly_limit;

    const policy::PolicyDocument& doc() const { return *document; }
};

/// Prepares a document (resolves its schedule zone, converts its limits, scans its expressions).
std::shared_ptr<const PreparedDocument> prepare_document(policy::PolicyDocument document);

/// A float limit or cost as an exact decimal; none for NaN, infinities and refused values.
std::optional<platform::Decimal> money_from_double(double value);

namespace scope_index {

using PolicyId = std::uint64_t;

/// Documents in insertion order, grouped by scope.
class ScopeIndex {
public:
    /// Stores the document under the next id (0, 1, 2, …) and appends it to its scope.
    PolicyId insert(std::shared_ptr<const PreparedDocument> document);

    /// The documents of one scope, in insertion order (empty span when none).
    const std::vector<const PreparedDocument*>& documents(const policy::PolicyScope& scope) const;
    /// The ids of one scope, in insertion order.
    std::vector<PolicyId> ids(const policy::PolicyScope& scope) const;
    /// The document under an id, or null.
    std::shared_ptr<const PreparedDocument> get(PolicyId id) const;

    std::size_t size() const { return docs_.size(); }
    PolicyId next_id() const { return next_id_; }

private:
    struct ScopeEntry {
        std::vector<PolicyId> ids;
        std::vector<const PreparedDocument*> documents;  // owned by docs_
    };
    std::unordered_map<PolicyId, std::shared_ptr<const PreparedDocument>> docs_;
    std::unordered_map<policy::PolicyScope, ScopeEntry> by_scope_;
    PolicyId next_id_ = 0;
};

}  // namespace scope_index
}  // namespace vl::gateway::engine
