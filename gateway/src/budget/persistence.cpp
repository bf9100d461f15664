/*
 * Loads and saves the tracker's budget state as a JSON file, by default under the user's home
 * directory. A load reads the whole file, treats a missing file as a fresh budget and hands any
 * text to budget_from_json. load_or_recover adds the start-up policy: move an unreadable file
 * aside and start fresh, or return the error when it cannot be moved. Every save goes through one
 * process-wide mutex, creates the parent directory as private and replaces the file atomically
 * with mode 0600.
 */
#include "gateway/src/budget/persistence.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "gateway/src/budget/tracker.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace vl::gateway::budget {

using log = platform::log::Module<"vl_gateway::budget::persistence">;

namespace fs = std::filesystem;

namespace {

/// Serialises every save of this process: two saves never share the temporary file, and a
/// snapshot is written before any later one.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

std::string os_error(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

/// The whole file, nullopt when it does not exist; an error for any other failure.
std::variant<std::optional<std::string>, PersistenceError> read_text(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) {
        // Only a missing file counts as an expected state and reads as no text; permission and
        // other failures stay errors, so a file that exists is never taken for absent.
        if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
        return PersistenceError::io(os_error(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

/// "20250314T101500Z"
std::string compact_utc(std::chrono::system_clock::time_point now) {
    const auto secs = date::floor<std::chrono::seconds>(now);
    return date::format("%Y%m%dT%H%M%SZ", secs);
}

/// The first free "<path>.corrupt-<timestamp>[.n]".
fs::path corrupt_path(const fs::path& path, std::chrono::system_clock::time_point now) {
    const std::string base = path.string() + ".corrupt-" + compact_utc(now);
    fs::path candidate = base;
    std::error_code ec;
    // symlink_status counts a dangling symlink as taken too; the suffixes .1, .2 and so on follow
    // the bare name, so several failures within one second each get their own file.
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) candidate = base + "." + std::to_string(n);
    return candidate;
}

/// Creates the directory (0700) and replaces the file; the caller holds save_mutex().
std::optional<PersistenceError> write_state(const fs::path& path, const PersistedBudget& state) {
    // A bare file name has no parent, and the current directory is used as it is.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        if (auto ec = platform::ensure_private_dir(parent)) return PersistenceError::io(os_error(ec));
    }
    const std::string text = budget_to_json(state);
    if (auto ec = platform::atomic_write_file(path, text, 0600)) return PersistenceError::io(os_error(ec));
    return std::nullopt;
}

/// Names the team records of an earlier build's file, which are not restored (see PersistedBudget).
void warn_unattributed_teams(const fs::path& path, const PersistedBudget& state) {
    if (state.unattributed_team_budgets.empty()) return;
    // Caps the list at 16 teams followed by an ellipsis: 20 records name the first 16 in key
    // order, while count still reports 20.
    constexpr std::size_t kNamed = 16;
    std::string teams;
    std::size_t named = 0;
    for (const auto& [team, record] : state.unattributed_team_budgets) {
        if (named == kNamed) {
            teams.append(", …");
            break;
        }
        if (named++ > 0) teams.append(", ");
        teams.append(team).append(" (day ").append(record.spent_usd.to_string());
        if (record.monthly_spent_usd) teams.append(", month ").append(record.monthly_spent_usd->to_string());
        teams.append(")");
    }
    log::warn(
        "budget state holds team records that name no organisation (written by an earlier build) — not "
        "restored: a team's spend counts again from now, within its organisation",
        {{"path", path.string()}, {"count", state.unattributed_team_budgets.size()}, {"teams", std::move(teams)}});
}

}  // namespace

std::string PersistenceError::to_string() const {
    return (kind == Kind::Io ? "budget I/O error: " : "budget JSON error: ") + detail;
}

fs::path default_budget_path() {
    const char* home = std::getenv("HOME");
    // With HOME unset, the file goes into .vl under the current directory.
    const fs::path base = home ? fs::path(home) : fs::path(".");
    return base / ".vl" / "budget.json";
}

PersistedBudget fresh_budget(std::chrono::system_clock::time_point now) {
    PersistedBudget state;
    // Only the gateway-wide record is started, in UTC to match the default timezone; the agent,
    // team and organisation collections start empty.
    state.global = BudgetState::fresh(LocalNow::at(now, *date::locate_zone("UTC")));
    return state;
}

LoadResult load_from_disk(const fs::path& path) {
    auto read = read_text(path);
    if (auto* error = std::get_if<PersistenceError>(&read)) return *error;
    auto& text = std::get<std::optional<std::string>>(read);
    if (!text) return fresh_budget();
    return budget_from_json(*text);
}

std::optional<PersistenceError> save_to_disk_atomic(const fs::path& path, const PersistedBudget& state) {
    std::lock_guard lock(save_mutex());
    return write_state(path, state);
}

std::optional<PersistenceError> save_tracker(const fs::path& path, const BudgetTracker& tracker) {
    // The snapshot is taken inside the lock, so of two concurrent saves the one written last is
    // also the one taken last, and disk never ends up with the older state.
    std::lock_guard lock(save_mutex());
    return write_state(path, tracker.snapshot());
}

LoadResult load_or_recover(const fs::path& path, std::chrono::system_clock::time_point now) {
    // Any load failure, an I/O error as well as a JSON one, leads to the move aside below.
    LoadResult loaded = load_from_disk(path);
    const auto* error = std::get_if<PersistenceError>(&loaded);
    if (!error) {
        warn_unattributed_teams(path, std::get<PersistedBudget>(loaded));
        return loaded;
    }

    const fs::path aside = corrupt_path(path, now);
    std::error_code ec;
    // Renaming instead of deleting keeps the unreadable file for inspection, and the fresh state
    // is returned only once the old file is off the path, so a later save cannot overwrite it.
    fs::rename(path, aside, ec);
    if (ec) {
        log::error("budget state unreadable and could not be moved aside — refusing to overwrite it",
                   {{"path", path.string()},
                    {"aside", aside.string()},
                    {"error", error->to_string()},
                    {"rename_error", ec.message()}});
        // Returns the load error, not the rename error, so the caller gets an error rather than a
        // fresh state that a later save would write over the file.
        return *error;
    }
    log::error("budget state unreadable — moved aside, starting with empty budgets",
               {{"path", path.string()}, {"moved_to", aside.string()}, {"error", error->to_string()}});
    return fresh_budget(now);
}

}  // namespace vl::gateway::budget
