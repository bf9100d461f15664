// A round of long lines (a batch whose lines carry large texts, a request full of credential findings) leaves the
// writer no larger than an ordinary round does: the room the round took is given back once it is written, whether
// its lines went out as one group or one by one, and the file writes the round from the writer's own block.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "audit_support.h"
#include "gateway/src/audit/file_sink.h"
#include "gateway/src/audit/file_stage.h"
#include "gateway/src/audit/verify.h"
#include "tests/gateway/storage/sync_runner.h"
#include "tests/support/temp_dir.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;
namespace fs = std::filesystem;
using Stage = au::detail::AuditFileStage;

/// What the writer may keep between rounds: an ordinary full queue's block and a file buffer of single lines.
constexpr std::size_t kKeptAtMost = (std::size_t{4} << 20) + 64 * 1024;

TEST(AuditLargeRound, TheRoomALargeRoundTookIsGivenBackOnceItIsWritten) {
    TempDir root;
    SyncRunner runner;
    const fs::path file = root.path() / "gateway-default.jsonl";
    auto opened = au::AuditFileSink::open(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditFileSink>(opened));
    std::promise<void> finished;
    auto stage = std::make_shared<Stage>(
        std::get<au::AuditFileSink>(std::move(opened)), core::AuditChainHead{}, 64, 64, std::nullopt, nullptr,
        runner.runtime().executor(), runner.blocking(), std::make_shared<au::AuditCounters>(),
        std::make_shared<au::detail::Finisher>([&finished] { finished.set_value(); }), std::chrono::milliseconds(1),
        std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    // Lines of 1 MiB each.
    const auto large = [](int n) {
        return unchained_entry("{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(1 << 20, 'a') + "\"}");
    };
    const auto offer = [&](core::AuditEntry entry) {
        std::uint64_t ticket = 0;
        EXPECT_EQ(stage->offer(entry, ticket), Stage::Offered::Taken);
        return ticket;
    };
    // Once armed, the writer's first round queues twelve large single lines behind it: its next round writes them.
    bool queue_behind = false;  // read and changed on the writer's thread, which is this one then
    std::uint64_t last_single = 0;
    stage->set_after_round([&](int round) {
        if (round != 0 || !queue_behind) return;
        queue_behind = false;
        for (int n = 12; n < 24; ++n) last_single = offer(large(n));
    });

    // One group of twelve, written whole.
    std::vector<core::AuditEntry> group;
    for (int n = 0; n < 12; ++n) group.push_back(large(n));
    const auto last = runner.run(Stage::offer_waiting(stage, std::move(group), 1));
    ASSERT_TRUE(last);
    EXPECT_TRUE(runner.run(Stage::written(stage, *last, *last - 11)));
    EXPECT_LE(stage->kept_line_room(), kKeptAtMost);

    // An ordinary line, and twelve single lines queued behind it: one round of them.
    queue_behind = true;
    const auto ordinary = offer(unchained_entry());
    EXPECT_EQ(stage->line_state(ordinary, 0), au::LineState::Written);
    ASSERT_EQ(last_single, ordinary + 12);
    EXPECT_EQ(stage->line_state(last_single, ordinary + 1), au::LineState::Written);
    EXPECT_LE(stage->kept_line_room(), kKeptAtMost);

    stage->close();
    stage.reset();
    finished.get_future().wait();
    EXPECT_EQ(file_lines(file).size(), 25u);
    const auto verified = au::verify_audit_file(file);
    ASSERT_TRUE(std::holds_alternative<au::AuditChainSummary>(verified))
        << std::get<au::AuditChainBreak>(verified).to_string();
}

}  // namespace
}  // namespace vl::testing
