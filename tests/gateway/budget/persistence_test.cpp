/*
 * Exercises the budget persistence layer: the JSON text that budget_to_json writes and
 * budget_from_json reads, zezuz id hex conversion, the file functions save_to_disk_atomic,
 * load_from_disk, load_or_recover and save_tracker, and default_budget_path. Shared helpers build
 * a varied PersistedBudget, compare two states without regard to per_zezuz order, and read or
 * write raw file bytes. Every BudgetFile test gets its own TempDir and a target path two
 * directories below it that do not yet exist. Some tests feed loaded states into a TrackerRig to
 * check that the records reach the tracker and survive its next save.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/budget/persistence.h"
#include "platform/log.h"
#include "test_support.h"

namespace vl::gateway::budget {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Fixed clock values keep the expected text and the corrupt-file suffix deterministic; kNow is
// noon UTC on kToday, which is why it prints with T12:00:00Z and as the T120000Z part of the moved
// file's name.
const auto kToday = ymd(2025, 3, 14);
const auto kNow = utc_instant(kToday, hours{12});

// Reads the whole file as raw bytes, so comparisons catch any change at all, including in
// whitespace.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates before writing, so the file holds exactly `text` even if it was longer before.
void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits, so a directory
// compares equal to 0700 without its file-type bits; if stat fails, the zero-initialised struct
// gives 0, which fails any mode check.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// On an error result the failure text is recorded first, and then std::get throws
// std::bad_variant_access, which ends the calling test.
PersistedBudget must_load(std::string_view text) {
    LoadResult r = budget_from_json(text);
    if (auto* e = std::get_if<PersistenceError>(&r)) ADD_FAILURE() << e->to_string();
    return std::get<PersistedBudget>(std::move(r));
}

// Covers each kind of record: a zezuz entry with a monthly total and a reset time, one whose date
// is the day before, the same team id under two organisations, a team with no organisation and a
// space in its id, a zero spend, an organisation record, and a zone other than UTC.
PersistedBudget sample_state() {
    PersistedBudget s;
    // The extra nanoseconds make the round trip prove the reset time keeps its sub-second part.
    BudgetState windowed = record("0.0185", kToday, "12.5", kNow + std::chrono::nanoseconds(123456789));
    s.per_zezuz.push_back({zezuz_id_to_hex(id_of(1)), windowed});
    // "3.000" keeps trailing zeros, which the digit check in expect_equal would catch if they were
    // normalised away.
    s.per_zezuz.push_back({zezuz_id_to_hex(id_of(2)), record("3.000", ymd(2025, 3, 13))});
    s.team_budgets.emplace(TeamKey{"acme", "team-a"}, record("7.25", kToday, "70.25"));
    s.team_budgets.emplace(TeamKey{"globex", "team-a"}, record("1.5", kToday));
    s.team_budgets.emplace(TeamKey{std::nullopt, "team b"}, record("0", kToday));
    s.org_budgets.emplace("acme", record("9.5", kToday, "95.125"));
    s.global = record("10.2685", kToday, std::nullopt, kNow);
    s.timezone = "Europe/Berlin";
    return s;
}

// Takes copies by value so both can be sorted by hex id; this way only the set of zezuz entries
// matters, not the order the file lists them in, while the maps compare directly.
void expect_equal(PersistedBudget a, PersistedBudget b) {
    auto by_id = [](const PersistedZezuzEntry& x, const PersistedZezuzEntry& y) {
        return x.zezuz_id_hex < y.zezuz_id_hex;
    };
    std::sort(a.per_zezuz.begin(), a.per_zezuz.end(), by_id);
    std::sort(b.per_zezuz.begin(), b.per_zezuz.end(), by_id);
    EXPECT_EQ(a.per_zezuz, b.per_zezuz);
    EXPECT_EQ(a.team_budgets, b.team_budgets);
    EXPECT_EQ(a.org_budgets, b.org_budgets);
    EXPECT_EQ(a.global, b.global);
    EXPECT_EQ(a.timezone, b.timezone);
    // Exact digits survive, not just equal values.
    for (std::size_t i = 0; i < a.per_zezuz.size() && i < b.per_zezuz.size(); ++i)
        EXPECT_EQ(a.per_zezuz[i].state.spent_usd.to_string(), b.per_zezuz[i].state.spent_usd.to_string());
}

// ---- Text format ---------------------------------------------------------------------------------

TEST(BudgetJson, WritesMembersInOrderWithTwoSpaceIndentation) {
    // The expected text pins the member order, two-space indentation, the 32-digit lower-case
    // zero-padded id, month written as year times 100 plus month, the org-less team listed first
    // and without an org_id member, an empty org_budgets written as {}, and UTC as the default
    // zone.
    PersistedBudget s;
    s.per_zezuz.push_back({zezuz_id_to_hex(id_of(0xab)), record("0.0185", kToday, "1.5")});
    s.team_budgets.emplace(TeamKey{"acme", "core"}, record("0.5", kToday));
    s.team_budgets.emplace(TeamKey{std::nullopt, "core"}, record("0.25", kToday));
    s.global = record("0", kToday, std::nullopt, kNow);
    const std::string expected = R"({
  "per_zezuz": [
    {
      "zezuz_id_hex": "000000000000000000000000000000ab",
      "state": {
        "spent_usd": "0.0185",
        "date": "2025-03-14",
        "month": 202503,
        "monthly_spent_usd": "1.5"
      }
    }
  ],
  "org_team_budgets": [
    {
      "team_id": "core",
      "state": {
        "spent_usd": "0.25",
        "date": "2025-03-14",
        "month": 202503
      }
    },
    {
      "org_id": "acme",
      "team_id": "core",
      "state": {
        "spent_usd": "0.5",
        "date": "2025-03-14",
        "month": 202503
      }
    }
  ],
  "org_budgets": {},
  "global": {
    "spent_usd": "0",
    "date": "2025-03-14",
    "month": 202503,
    "last_reset_at": "2025-03-14T12:00:00Z"
  },
  "timezone": "UTC"
})";
    // Compared as a whole string, so any change in spacing or member order fails.
    EXPECT_EQ(budget_to_json(s), expected);
}

// The old team_budgets object is keyed by team id alone, unlike the org_team_budgets array of the
// current format.
TEST(BudgetJson, AFileWrittenWithoutOrganisationRecordsLoads) {
    // What earlier builds write: no `org_budgets`, and team records by bare team id.
    const PersistedBudget s = must_load(R"({
  "per_zezuz": [
    {
      "zezuz_id_hex": "000000000000000000000000000000ab",
      "state": {
        "spent_usd": "0.0185",
        "date": "2025-03-14",
        "month": 202503
      }
    }
  ],
  "team_budgets": {
    "team-a": {
      "spent_usd": "7.25",
      "date": "2025-03-14",
      "month": 202503
    }
  },
  "global": {
    "spent_usd": "7.2685",
    "date": "2025-03-14",
    "month": 202503
  },
  "timezone": "UTC"
})");
    ASSERT_EQ(s.per_zezuz.size(), 1u);
    EXPECT_EQ(s.per_zezuz[0].state.spent_usd, dec("0.0185"));
    // A team record that names no organisation is read apart, never as a team of some organisation.
    EXPECT_EQ(s.unattributed_team_budgets.at("team-a").spent_usd, dec("7.25"));
    // Old team records land only in unattributed_team_budgets, never in the keyed team_budgets
    // map.
    EXPECT_TRUE(s.team_budgets.empty());
    EXPECT_TRUE(s.org_budgets.empty());
    EXPECT_EQ(s.global.spent_usd, dec("7.2685"));
}

// Goes through the text form and then the tracker, so an organisation record must survive both
// serialisation and the tracker's own state and snapshot.
TEST(BudgetJson, OrganisationRecordsComeBackIntoTheTracker) {
    PersistedBudget saved = sample_state();
    TrackerRig rig(kNow, std::nullopt, std::nullopt, must_load(budget_to_json(saved)));
    ASSERT_TRUE(rig.tracker->org_state("acme"));
    EXPECT_EQ(*rig.tracker->org_state("acme"), saved.org_budgets.at("acme"));
    EXPECT_EQ(rig.tracker->snapshot().org_budgets, saved.org_budgets);
}

// sample_state is called twice because expect_equal sorts its own copies.
TEST(BudgetJson, RoundTripKeepsEveryRecord) { expect_equal(must_load(budget_to_json(sample_state())), sample_state()); }

// A minimal valid global member; cases append it last, so the members before it end with ", ".
constexpr const char* kGlobal = R"("global": {"spent_usd": "1", "date": "2025-03-14", "month": 202503})";

// The name becomes the test-name suffix, so it can hold only letters, digits and underscores;
// error_part is matched as a substring.
struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    const char* error_part;  // part of the error text when !ok
};

class BudgetJsonRead : public ::testing::TestWithParam<ReadCase> {};

// A rejected document must give a Json-kind error whose text starts with the fixed prefix (rfind
// at position 0 tests a prefix) and contains error_part.
TEST_P(BudgetJsonRead, AcceptsOrRejects) {
    const auto& c = GetParam();
    LoadResult r = budget_from_json(c.text);
    if (c.ok) {
        ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r)) << std::get<PersistenceError>(r).to_string();
        return;
    }
    ASSERT_TRUE(std::holds_alternative<PersistenceError>(r));
    const auto& e = std::get<PersistenceError>(r);
    EXPECT_EQ(e.kind, PersistenceError::Kind::Json);
    EXPECT_EQ(e.to_string().rfind("budget JSON error: ", 0), 0u) << e.to_string();
    EXPECT_NE(e.to_string().find(c.error_part), std::string::npos) << e.to_string();
}

// The table below shows that amounts must be decimal text (a JSON number or "1e3" is refused),
// that the date must exist (the 29th of February in 2025 is not a leap day), that duplicate
// members fail at any depth, that zones must be exact IANA names, that unknown members are
// ignored, and that an org_id of null means no organisation.
std::string doc(const std::string& members) { return "{" + members + "}"; }

INSTANTIATE_TEST_SUITE_P(
    Table, BudgetJsonRead,
    ::testing::Values(
        ReadCase{"minimal", doc(std::string(R"("per_zezuz": [], )") + kGlobal), true, ""},
        ReadCase{"unknown_members_ignored", doc(std::string(R"("per_zezuz": [], "extra": [1, 2], )") + kGlobal), true,
                 ""},
        ReadCase{"missing_per_zezuz", doc(kGlobal), false, "missing field `per_zezuz`"},
        ReadCase{"missing_global", doc(R"("per_zezuz": [])"), false, "missing field `global`"},
        ReadCase{"spent_as_number",
                 doc(R"("per_zezuz": [], "global": {"spent_usd": 1.5, "date": "2025-03-14", "month": 202503})"), false,
                 "spent_usd"},
        ReadCase{"bad_decimal_text",
                 doc(R"("per_zezuz": [], "global": {"spent_usd": "1e3", "date": "2025-03-14", "month": 202503})"),
                 false, "spent_usd"},
        ReadCase{"impossible_date",
                 doc(R"("per_zezuz": [], "global": {"spent_usd": "1", "date": "2025-02-29", "month": 202502})"), false,
                 "date"},
        ReadCase{"negative_month",
                 doc(R"("per_zezuz": [], "global": {"spent_usd": "1", "date": "2025-03-14", "month": -1})"), false,
                 "month"},
        ReadCase{"missing_date", doc(R"("per_zezuz": [], "global": {"spent_usd": "1", "month": 202503})"), false,
                 "missing field `date`"},
        ReadCase{"duplicate_member", doc(std::string(R"("per_zezuz": [], "per_zezuz": [], )") + kGlobal), false,
                 "duplicate field `per_zezuz`"},
        ReadCase{
            "duplicate_nested_member",
            doc(R"("per_zezuz": [], "global": {"spent_usd": "1", "spent_usd": "2", "date": "2025-03-14", "month": 1})"),
            false, "duplicate field `spent_usd`"},
        ReadCase{"zone_lower_case", doc(std::string(R"("per_zezuz": [], "timezone": "utc", )") + kGlobal), false,
                 "time zone"},
        ReadCase{"zone_not_iana", doc(std::string(R"("per_zezuz": [], "timezone": "localtime", )") + kGlobal), false,
                 "time zone"},
        ReadCase{"zone_iana", doc(std::string(R"("per_zezuz": [], "timezone": "America/New_York", )") + kGlobal), true,
                 ""},
        ReadCase{
            "bad_timestamp",
            doc(R"("per_zezuz": [], "global": {"spent_usd": "1", "date": "2025-03-14", "month": 202503, "last_reset_at": "yesterday"})"),
            false, "last_reset_at"},
        ReadCase{"entry_without_state", doc(std::string(R"("per_zezuz": [{"zezuz_id_hex": "00"}], )") + kGlobal), false,
                 "missing field `state`"},
        ReadCase{"org_budgets_not_an_object", doc(std::string(R"("per_zezuz": [], "org_budgets": [1], )") + kGlobal),
                 false, "expected an object for `org_budgets`"},
        ReadCase{"org_record_without_date",
                 doc(std::string(R"("per_zezuz": [], "org_budgets": {"o": {"spent_usd": "1", "month": 202503}}, )") +
                     kGlobal),
                 false, "missing field `date`"},
        ReadCase{"team_entries_not_an_array",
                 doc(std::string(R"("per_zezuz": [], "org_team_budgets": {"core": {}}, )") + kGlobal), false,
                 "expected an array for `org_team_budgets`"},
        ReadCase{"team_entry_without_team_id",
                 doc(std::string(R"("per_zezuz": [], "org_team_budgets": [{"org_id": "o", "state": )") +
                     R"({"spent_usd": "1", "date": "2025-03-14", "month": 202503}}], )" + kGlobal),
                 false, "missing field `team_id`"},
        ReadCase{"team_entry_org_not_text",
                 doc(std::string(R"("per_zezuz": [], "org_team_budgets": [{"org_id": 7, "team_id": "t", "state": )") +
                     R"({"spent_usd": "1", "date": "2025-03-14", "month": 202503}}], )" + kGlobal),
                 false, "org_id"},
        ReadCase{"team_entry_null_org_is_none",
                 doc(std::string(R"("per_zezuz": [], "org_team_budgets": [{"org_id": null, "team_id": "t", )") +
                     R"("state": {"spent_usd": "1", "date": "2025-03-14", "month": 202503}}], )" + kGlobal),
                 true, ""},
        ReadCase{"not_json", "{\"per_zezuz\": [", false, "parse error"},
        ReadCase{"top_level_array", "[]", false, "invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

// A document with only the two required members gets the defaults: no teams or organisations, UTC,
// and neither optional field.
TEST(BudgetJson, OnlyAgentsAndGlobalGiveNoTeamsAndUtc) {
    const PersistedBudget s = must_load(doc(std::string(R"("per_zezuz": [], )") + kGlobal));
    EXPECT_TRUE(s.team_budgets.empty());
    EXPECT_TRUE(s.org_budgets.empty());
    EXPECT_EQ(s.timezone, "UTC");
    EXPECT_EQ(s.global.spent_usd, dec("1"));
    EXPECT_FALSE(s.global.monthly_spent_usd);
    EXPECT_FALSE(s.global.last_reset_at);
}

// 13:00 at +01:00 is 12:00 UTC, which equals kNow, and writing it back normalises it to the Z
// form.
TEST(BudgetJson, TimestampsWithAnOffsetAreReadAsUtc) {
    const PersistedBudget s = must_load(doc(
        R"("per_zezuz": [], "global": {"spent_usd": "1", "date": "2025-03-14", "month": 202503, "last_reset_at": "2025-03-14T13:00:00+01:00"})"));
    EXPECT_EQ(s.global.last_reset_at, kNow);
    EXPECT_NE(budget_to_json(s).find("\"2025-03-14T12:00:00Z\""), std::string::npos);
}

// Absent optionals leave out the member entirely rather than writing null.
TEST(BudgetJson, AbsentOptionalsAreNotWritten) {
    PersistedBudget s;
    s.global = record("1", kToday);
    const std::string text = budget_to_json(s);
    EXPECT_EQ(text.find("monthly_spent_usd"), std::string::npos);
    EXPECT_EQ(text.find("last_reset_at"), std::string::npos);
}

// ---- Agent id text -------------------------------------------------------------------------------

TEST(ZezuzHex, ReadsAndRejects) {
    // The length is checked before any character, so a wrong-length input reports its actual
    // count; a bad character is reported by its byte value (103 for 'g') at either digit of a
    // pair; upper- and lower-case digits both parse.
    struct Case {
        std::string text;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {std::string(31, '0'), "expected 32 hex chars, got 31"},
        {std::string(33, '0'), "expected 32 hex chars, got 33"},
        {"", "expected 32 hex chars, got 0"},
        {std::string(31, '0') + "g", "invalid hex byte: 103"},
        {"0g" + std::string(30, '0'), "invalid hex byte: 103"},
        {"000102030405060708090A0B0C0D0E0F", std::nullopt},
        {"000102030405060708090a0b0c0d0e0f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto id = hex_to_zezuz_id(c.text, &error);
        if (c.error) {
            EXPECT_FALSE(id);
            EXPECT_EQ(error, *c.error);
        } else {
            ASSERT_TRUE(id);
            // The valid inputs spell bytes 0 to 15 in order, so each byte equals its index, and
            // the hex written back is always lower case.
            for (int i = 0; i < 16; ++i) EXPECT_EQ(id->bytes[i], i);
            EXPECT_EQ(zezuz_id_to_hex(*id), "000102030405060708090a0b0c0d0e0f");
        }
    }
}

// ---- Files ---------------------------------------------------------------------------------------

class BudgetFile : public ::testing::Test {
protected:
    TempDir dir;
    // Neither "state" nor ".vl" exists at the start, so each save must create both directories.
    fs::path path = dir.path() / "state" / ".vl" / "budget.json";
};

TEST_F(BudgetFile, SaveThenLoadGivesTheSameState) {
    ASSERT_FALSE(save_to_disk_atomic(path, sample_state()));
    LoadResult r = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    expect_equal(std::get<PersistedBudget>(r), sample_state());
}

// No ".tmp" may remain after a successful save.
TEST_F(BudgetFile, SaveCreatesPrivateDirectoriesAndFile) {
    ASSERT_FALSE(save_to_disk_atomic(path, sample_state()));
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);
    EXPECT_EQ(mode_of(path.parent_path().parent_path()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// A missing file is not an error; the expected month comes from the real clock because
// load_from_disk takes no time argument.
TEST_F(BudgetFile, MissingFileIsAFreshUtcState) {
    LoadResult r = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    const auto& s = std::get<PersistedBudget>(r);
    EXPECT_TRUE(s.per_zezuz.empty());
    EXPECT_TRUE(s.team_budgets.empty());
    EXPECT_EQ(s.timezone, "UTC");
    EXPECT_TRUE(s.global.spent_usd.is_zero());
    EXPECT_FALSE(s.global.monthly_spent_usd);
    EXPECT_FALSE(s.global.last_reset_at);
    const auto today = LocalNow::at(std::chrono::system_clock::now(), *date::locate_zone("UTC"));
    EXPECT_EQ(s.global.month, today.month);
}

TEST_F(BudgetFile, UnreadablePathIsAnIoError) {
    // A directory at the file's path makes reading fail with the Io kind rather than being treated
    // as a missing file.
    fs::create_directories(path);  // a directory where the file should be
    LoadResult r = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistenceError>(r));
    EXPECT_EQ(std::get<PersistenceError>(r).kind, PersistenceError::Kind::Io);
    EXPECT_EQ(std::get<PersistenceError>(r).to_string().rfind("budget I/O error: ", 0), 0u);
}

// ".vl" is a plain file, so the save cannot create the directory; the test then checks that the
// file's bytes are untouched.
TEST_F(BudgetFile, SaveUnderAFileIsAnIoErrorAndChangesNothing) {
    fs::create_directories(dir.path() / "state");
    write_file(dir.path() / "state" / ".vl", "not a directory");
    const auto error = save_to_disk_atomic(path, sample_state());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, PersistenceError::Kind::Io);
    EXPECT_EQ(read_file(dir.path() / "state" / ".vl"), "not a directory");
}

TEST_F(BudgetFile, StaleTemporaryFileFromACrashIsIgnoredAndTheOldFileSurvives) {
    // A crash after writing the temporary file but before the rename leaves both behind.
    ASSERT_FALSE(save_to_disk_atomic(path, sample_state()));
    const std::string old_text = read_file(path);
    write_file(path.string() + ".tmp", "{\"per_zezuz\": [ half writ");

    // Loading reads only the target path, so the half-written temporary file neither breaks the
    // load nor replaces the old state.
    LoadResult r = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    expect_equal(std::get<PersistedBudget>(r), sample_state());
    EXPECT_EQ(read_file(path), old_text);

    // The next save replaces the stale temporary file and the target in one piece.
    PersistedBudget next = sample_state();
    // Changing the global spend lets the reload prove the new state, not the old file, is on disk.
    next.global.spent_usd = dec("99");
    ASSERT_FALSE(save_to_disk_atomic(path, next));
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    expect_equal(std::get<PersistedBudget>(load_from_disk(path)), next);
}

TEST_F(BudgetFile, CorruptFileIsMovedAsideNotOverwritten) {
    fs::create_directories(path.parent_path());
    const std::string garbage = "{\"per_zezuz\": [], \"global\": 12";
    write_file(path, garbage);
    platform::log::CaptureForTest capture;

    // A file that does not parse is not an error here: the result is a fresh state, and the bad
    // file is renamed with kNow's compact UTC time appended.
    LoadResult r = load_or_recover(path, kNow);

    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    EXPECT_TRUE(std::get<PersistedBudget>(r).per_zezuz.empty());
    const fs::path aside = path.string() + ".corrupt-20250314T120000Z";
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_file(aside), garbage);
    // Exactly one error-level log entry is expected, naming both the original path and the new
    // name.
    EXPECT_TRUE(capture.contains(path.string()));
    EXPECT_TRUE(capture.contains(aside.string()));
    ASSERT_EQ(capture.entries().size(), 1u);
    EXPECT_EQ(capture.entries()[0].level, platform::log::Level::error);

    // Saving the fresh state afterwards leaves the moved file alone; a second corrupt file at the
    // same second gets its own name.
    ASSERT_FALSE(save_to_disk_atomic(path, std::get<PersistedBudget>(r)));
    EXPECT_EQ(read_file(aside), garbage);
    write_file(path, "[");
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(load_or_recover(path, kNow)));
    // The first moved name is taken, so the second corrupt file at the same second gets ".1"
    // appended rather than overwriting the first.
    EXPECT_EQ(read_file(aside.string() + ".1"), "[");
}

TEST_F(BudgetFile, RecoverLoadsAGoodFileAndTreatsAMissingOneAsFresh) {
    platform::log::CaptureForTest capture;
    // A missing file gives a fresh state and, like the good file loaded next, logs nothing.
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(load_or_recover(path, kNow)));
    ASSERT_FALSE(save_to_disk_atomic(path, sample_state()));
    LoadResult r = load_or_recover(path, kNow);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    expect_equal(std::get<PersistedBudget>(r), sample_state());
    EXPECT_TRUE(capture.lines().empty());
}

// A file of an earlier build keeps its team records by bare team id, each summing every organisation's team of that
// name. Loaded at start, they are named in a warning and charge no organisation's team: the same-named teams of
// two organisations start from nothing, everything else in the file is kept, and the next save holds only records
// within their organisation.
TEST_F(BudgetFile, TeamRecordsOfAnEarlierBuildChargeNoOrganisation) {
    fs::create_directories(path.parent_path());
    write_file(path, R"({
  "per_zezuz": [
    {"zezuz_id_hex": "000000000000000000000000000000ab",
     "state": {"spent_usd": "0.5", "date": "2025-03-14", "month": 202503, "monthly_spent_usd": "90"}}
  ],
  "team_budgets": {
    "core": {"spent_usd": "0.5", "date": "2025-03-14", "month": 202503, "monthly_spent_usd": "90"}
  },
  "org_budgets": {
    "globex": {"spent_usd": "0.5", "date": "2025-03-14", "month": 202503, "monthly_spent_usd": "90"}
  },
  "global": {"spent_usd": "0.5", "date": "2025-03-14", "month": 202503},
  "timezone": "UTC"
})");
    // Captures from warn level up, so the single expected entry is the warning listing each
    // unattributed team with its day and month totals.
    platform::log::CaptureForTest capture(platform::log::Level::warn);
    LoadResult r = load_or_recover(path, kNow);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    EXPECT_EQ(capture.entries().size(), 1u);
    EXPECT_TRUE(capture.contains("team records that name no organisation"));
    EXPECT_TRUE(capture.contains("core (day 0.5, month 90)"));

    TrackerRig rig(kNow, std::nullopt, dec("100"), std::get<PersistedBudget>(r));
    // "core" has no state under acme, under globex, or with no organisation.
    for (const std::optional<std::string_view> org :
         {std::optional<std::string_view>("acme"), std::optional<std::string_view>("globex"),
          std::optional<std::string_view>()}) {
        EXPECT_FALSE(rig.tracker->team_state(org, "core"));
    }
    // The zezuz, organisation and global records from the same file are kept with their totals.
    EXPECT_EQ(rig.tracker->zezuz_state(id_of(0xab))->monthly_spent_usd, dec("90"));
    EXPECT_EQ(rig.tracker->org_state("globex")->monthly_spent_usd, dec("90"));
    EXPECT_EQ(rig.tracker->global_state().spent_usd, dec("0.5"));

    // A new charge of 0.25 to acme's core team starts from nothing, so after saving the file holds
    // only that keyed record, with a month total of 0.25, and no old-format team_budgets member.
    ASSERT_TRUE(rig.tracker->reserve_spend(id_of(1), {}, "core", "acme", dec("0.25")));
    ASSERT_FALSE(save_tracker(path, *rig.tracker));
    const std::string saved = read_file(path);
    EXPECT_EQ(saved.find("\"team_budgets\""), std::string::npos) << saved;
    const PersistedBudget again = std::get<PersistedBudget>(load_from_disk(path));
    EXPECT_TRUE(again.unattributed_team_budgets.empty());
    ASSERT_EQ(again.team_budgets.size(), 1u);
    EXPECT_EQ(again.team_budgets.at(TeamKey{"acme", "core"}).monthly_spent_usd, dec("0.25"));
}

// Four threads each reserve 1 twenty times for the same org-less team and save after each
// reservation, so the final file must show 4 × 20 × 1 = 80 spent and one entry for each of the
// zezuz ids 0 to 3.
TEST_F(BudgetFile, ConcurrentSavesAlwaysLeaveACompleteFile) {
    TrackerRig rig(kNow, std::nullopt, std::nullopt);
    std::vector<std::thread> savers;
    for (int t = 0; t < 4; ++t) {
        savers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(rig.tracker->reserve_spend(id_of(static_cast<std::uint8_t>(t)), {}, "team", std::nullopt,
                                                       dec("1")));
                ASSERT_FALSE(save_tracker(path, *rig.tracker));
            }
        });
    }
    for (auto& s : savers) s.join();
    // A last save after the joins makes sure the file holds the final totals, whatever order the
    // thread saves ran in.
    ASSERT_FALSE(save_tracker(path, *rig.tracker));
    LoadResult r = load_from_disk(path);
    ASSERT_TRUE(std::holds_alternative<PersistedBudget>(r));
    EXPECT_EQ(std::get<PersistedBudget>(r).team_budgets.at(TeamKey{std::nullopt, "team"}).spent_usd, dec("80"));
    EXPECT_EQ(std::get<PersistedBudget>(r).per_zezuz.size(), 4u);
}

// ---- Default location ----------------------------------------------------------------------------

TEST(DefaultBudgetPath, FollowsHomeAndFallsBackToTheWorkingDirectory) {
    // HOME is saved and restored afterwards; if it was unset at the start it is left unset.
    const char* saved = std::getenv("HOME");
    const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", "/tmp/some-home", 1);
    // With HOME set, the file sits under HOME in ".vl"; without it, the path is relative to the
    // working directory.
    EXPECT_EQ(default_budget_path(), fs::path("/tmp/some-home/.vl/budget.json"));
    ::unsetenv("HOME");
    EXPECT_EQ(default_budget_path(), fs::path(".") / ".vl" / "budget.json");
    if (old) ::setenv("HOME", old->c_str(), 1);
}

}  // namespace
}  // namespace vl::gateway::budget
