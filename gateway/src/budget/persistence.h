#pragma once
// budget.json: reading, atomic writing, and recovery from a file that cannot be read.
//
// The file is read once at start-up; afterwards the tracker is the only source of truth and the
// file is replaced by complete snapshots, each written to the sibling "budget.json.tmp", flushed
// to disk, renamed over the file, and followed by a flush of the directory. Saves within the
// process are serialised.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "gateway/src/budget/persisted.h"
#include "platform/clock.h"

namespace vl::gateway::budget {

class BudgetTracker;

/// A failed load or save.
struct PersistenceError {
    enum class Kind : std::uint8_t {
        Io,    ///< a file-system operation failed
        Json,  ///< the JSON text could not be read or written
    };
    Kind kind = Kind::Io;
    std::string detail;  ///< the operating-system or JSON error

    static PersistenceError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static PersistenceError json(std::string detail) { return {Kind::Json, std::move(detail)}; }

    /// "budget I/O error: {}" or "budget JSON error: {}".
    std::string to_string() const;
};

/// A loaded state, or why it could not be loaded.
using LoadResult = std::variant<PersistedBudget, PersistenceError>;

/// $HOME/.vl/budget.json; "." stands in for $HOME when it is unset.
std::filesystem::path default_budget_path();

/// A state with no records, time zone "UTC", and a gateway-wide record dated today in UTC.
PersistedBudget fresh_budget(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// Reads the file. A missing file gives fresh_budget() and is not an error.
LoadResult load_from_disk(const std::filesystem::path& path);

/// Writes the state atomically, creating missing directories with mode 0700 and the file with
/// mode 0600. Returns nullopt on success.
std::optional<PersistenceError> save_to_disk_atomic(const std::filesystem::path& path, const PersistedBudget& state);

/// Takes the tracker's snapshot and saves it, both under the process-wide save lock, so a save
/// never overwrites a newer snapshot with an older one.
std::optional<PersistenceError> save_tracker(const std::filesystem::path& path, const BudgetTracker& tracker);

/// Start-up load that never loses recorded spend: a file that exists but cannot be read is moved
/// aside to "<path>.corrupt-<UTC timestamp>" (an error naming both paths is logged) and a fresh
/// state is returned. Returns an error only when such a file could not be moved aside; the
/// caller must then not run the periodic save over it.
LoadResult load_or_recover(const std::filesystem::path& path,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The JSON text of a state (two-space indentation, members in their fixed order).
std::string budget_to_json(const PersistedBudget& state);
/// Parses the JSON text of a state; the error carries the reason.
LoadResult budget_from_json(std::string_view text);

}  // namespace vl::gateway::budget
