// Audit entry to storage row.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string_view>

#include "audit_support.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/storage/json_text.h"
#include "platform/log.h"
#include "platform/log_limiter.h"
#include "tests/support/limited_lines.h"

namespace vl::testing {
namespace {

namespace au = gateway::audit;

// Each case runs its payload through the bridge and compares the stored value as compact JSON; the
// first case shows keys reordered and spaces dropped, while plain text and a 200-deep bracket nest
// are kept as JSON strings.
TEST(AuditBridge, PayloadForms) {
    const struct {
        const char* name;
        std::string payload;
        std::optional<std::string> stored;  // compact JSON of the stored value
    } cases[] = {
        {"object", R"({"b": 1, "a": [true]})", R"({"a":[true],"b":1})"},
        {"compact object kept as written", R"({"action_type":3,"decision":1,"reason":"a\tb"})",
         R"({"action_type":3,"decision":1,"reason":"a\tb"})"},
        {"plain text", "abc", R"("abc")"},
        {"empty", "", std::nullopt},
        {"number", "42", "42"},
        {"nested too deep stays text", std::string(200, '[') + std::string(200, ']'),
         "\"" + std::string(200, '[') + std::string(200, ']') + "\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto event = au::audit_entry_to_storage_event(chained_entry(1, {}, c.payload));
        EXPECT_EQ(*gateway::storage::audit_payload_text(event), c.stored);
    }
}

TEST(AuditBridge, FieldsAndStableEventIds) {
    auto entry = chained_entry(3, {});
    entry.team_id = "team-a";
    const auto event = au::audit_entry_to_storage_event(entry);
    // The nanosecond timestamp is carried over unchanged as the count since the epoch, and both
    // action and decision take the event type's name.
    EXPECT_EQ(event.ts.time_since_epoch().count(), static_cast<std::int64_t>(entry.timestamp_ns));
    EXPECT_EQ(event.zezuz_id, entry.zezuz_id);
    EXPECT_EQ(event.team_id, "team-a");
    EXPECT_EQ(event.action, "PolicyViolation");
    EXPECT_EQ(event.decision, "PolicyViolation");
    EXPECT_FALSE(event.dry_run);
    EXPECT_FALSE(event.shadow_decision || event.matched_rule_id);
    EXPECT_EQ(event.event_id.version(), 5);

    // The id is v5 over zezuz_id ‖ session_id ‖ seq (big-endian) in the audit namespace.
    std::string name(entry.zezuz_id.bytes.begin(), entry.zezuz_id.bytes.end());
    name.append(entry.session_id.begin(), entry.session_id.end());
    // Appends seq's eight bytes from most significant down, so seq 3 adds seven zero bytes and
    // then 3.
    for (int i = 7; i >= 0; --i) name.push_back(static_cast<char>(entry.seq >> (8 * i)));
    EXPECT_EQ(event.event_id, platform::Uuid::v5(au::audit_event_namespace(), name));
    EXPECT_EQ(au::audit_event_namespace().to_string(), "b1913344-5566-7788-99aa-bbccddeeff01");

    // The id depends only on the entry: the same entry gives the same id again, and the next seq
    // gives another.
    EXPECT_EQ(au::audit_entry_to_storage_event(entry).event_id, event.event_id);
    EXPECT_NE(au::audit_entry_to_storage_event(chained_entry(4, {})).event_id, event.event_id);
}

// An agent reports its events' times itself: however many cannot be represented, a line a second counts them.
TEST(AuditBridge, UnrepresentableTimeFallsBackToEpoch) {
    constexpr std::string_view kLine = "audit_bridge: timestamp_ns overflow, falling back to epoch";
    constexpr std::uint64_t kEntries = 5000;
    auto entry = chained_entry(1, {});
    // The largest uint64 is more nanoseconds than the signed count in ts can hold, so every call
    // below must store 0.
    entry.timestamp_ns = ~0ULL;
    // The limiter belongs to the process, so lines an earlier test left held back are taken as the
    // baseline.
    const std::uint64_t held_before = platform::log::limited().held_back(kLine);
    platform::log::CaptureForTest capture;
    const auto started = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kEntries; ++i) {
        const auto event = au::audit_entry_to_storage_event(entry);
        ASSERT_EQ(event.ts.time_since_epoch().count(), 0);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Whole seconds, rounded down; the bound allows one line at the start plus one for each second
    // that passes.
    const auto seconds = static_cast<std::size_t>(elapsed / std::chrono::seconds(1));
    const LimitedLines lines = limited_lines(capture, kLine);
    EXPECT_GE(lines.written, 1u);
    EXPECT_LE(lines.written, seconds + 1);
    // Every call is either counted by a written line or held back by the limiter, so together they
    // account for all 5000 calls plus the baseline.
    EXPECT_EQ(lines.events() + platform::log::limited().held_back(kLine), kEntries + held_before);
}

}  // namespace
}  // namespace vl::testing
