#pragma once
// Shared helpers of the engine tests: temporary policy trees, a budget tracker
// on a manual clock, and request builders.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "core/identity.h"
#include "gateway/src/budget/tracker.h"
#include "gateway/src/engine/engine.h"
#include "platform/clock.h"
#include "tests/support/temp_dir.h"

namespace vl::gateway::engine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// A fresh directory under the system temp dir, removed on destruction.
using vl::testing::TempDir;

/// Polls `done` until it holds or the deadline passes (a bound, not a timing assertion).
template <class F>
bool eventually(F done, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

inline void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/// The inotify watches this process holds, as the kernel lists them.
inline std::size_t inotify_watches() {
    std::size_t count = 0;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).native() != "anon_inode:inotify") continue;
        std::ifstream info(fs::path("/proc/self/fdinfo") / fd.path().filename());
        for (std::string line; std::getline(info, line);) count += line.rfind("inotify wd:", 0) == 0 ? 1 : 0;
    }
    return count;
}

/// CTest runs each test in its source folder; `__FILE__` cannot be used because the compiler cache
/// rewrites source paths relative to the build tree.
inline fs::path fixture(const std::string& name) { return fs::current_path() / "fixtures" / name; }

/// Copies a fixture tree into `dir`.
inline void copy_fixture(const std::string& name, const fs::path& dir) {
    fs::copy(fixture(name), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

/// 2026-03-10 10:00:00 UTC (11:00 in Berlin).
inline std::chrono::system_clock::time_point morning_utc() {
    return std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 10h;
}

inline std::shared_ptr<platform::ManualClock> manual_clock(std::chrono::system_clock::time_point at = morning_utc()) {
    return std::make_shared<platform::ManualClock>(at, std::chrono::steady_clock::time_point{} + 1000h);
}

inline std::shared_ptr<budget::BudgetTracker> make_tracker(std::shared_ptr<const platform::Clock> clock) {
    return std::make_shared<budget::BudgetTracker>(budget::PricingTable::default_table(), std::nullopt, std::nullopt,
                                                   budget::PersistedBudget{},
                                                   platform::Broadcast<budget::BudgetAlert>::create(64), clock);
}

inline EngineOptions quiet_options(std::shared_ptr<const platform::Clock> clock, bool watch = false) {
    EngineOptions o;
    o.clock = std::move(clock);
    o.watch = watch;
    o.debounce = 20ms;
    o.write_settle = 20ms;
    o.absence_settle = 200ms;
    return o;
}

inline std::unique_ptr<PolicyEngine> expect_engine(EngineLoadResult result) {
    if (auto* err = std::get_if<PolicyLoadError>(&result)) {
        ADD_FAILURE() << "load failed: " << err->to_string();
        return nullptr;
    }
    return std::get<std::unique_ptr<PolicyEngine>>(std::move(result));
}

inline core::ZezuzId zezuz(std::uint8_t fill) {
    core::ZezuzId id;
    id.bytes.fill(fill);
    return id;
}

/// The agent that has its own document in the cascade fixture.
inline core::ZezuzId special_agent() { return *core::parse_uuid("11111111-1111-1111-1111-111111111111"); }

inline ZezuzContext context(core::ZezuzId id, std::optional<std::string> team = std::nullopt,
                            std::optional<std::string> org = std::nullopt) {
    ZezuzContext c;
    c.zezuz_id = id;
    c.team_id = std::move(team);
    if (org) c.metadata["org_id"] = *org;
    return c;
}

inline core::GovernanceAction tool_call(std::string name, std::string args = "{}") {
    return core::ToolCall{std::move(name), std::move(args)};
}

/// A GitHub token the credential scanner always finds.
inline constexpr const char* kGithubToken = "ghp_aB3dE5gH7jK9mN1pQ2rS4tU6vW";

}  // namespace vl::gateway::engine::testing
