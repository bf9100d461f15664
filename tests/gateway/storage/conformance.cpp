/*
 * Runs one behaviour table against every storage backend instantiated with StorageConformance.
 * Each test gets its own runner, scratch directory and backend from SetUp, and drives the
 * backend's coroutine methods to completion through run(). The helpers below build fixed ids,
 * timestamps, audit events and agents whose last id byte is a small number, so expected results
 * compare as short lists of those numbers. Where backends are allowed to differ, a test branches
 * on a traits() flag and expects that backend's documented behaviour instead of loosening the
 * check.
 */
#include "conformance.h"

// Filters are written with designated initializers; the members left out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <algorithm>
#include <cstdlib>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/identity.h"

namespace vl::testing {

namespace st = gateway::storage;
using namespace std::chrono_literals;

// The traits name becomes the test-name suffix, so each instantiation needs a distinct name made
// only of characters gtest accepts in test names.
std::string backend_name(const ::testing::TestParamInfo<BackendUnderTest>& info) { return info.param.traits.name; }

// The runner is created first because the factory receives it. A fatal ASSERT here makes gtest
// skip the test body, so store() is never dereferenced on a null backend.
void StorageConformance::SetUp() {
    runner_ = std::make_unique<SyncRunner>();
    ASSERT_FALSE(scratch_.path().empty());
    backend_ = GetParam().make(*runner_, scratch_.path());
    ASSERT_NE(backend_, nullptr);
}

// Releases the backend before the runner it was built with, which is the reverse of the order
// SetUp created them in.
void StorageConformance::TearDown() {
    backend_.reset();
    runner_.reset();
}

namespace {

// Byte 0 is 0x10 and byte 15 is n, with zeros between. For example, agent(1) prints as
// 10000000-0000-0000-0000-000000000001, which the NotFound message test checks.
core::ZezuzId agent(std::uint8_t n) {
    core::ZezuzId id;
    id.bytes.fill(0);
    id.bytes[0] = 0x10;
    id.bytes[15] = n;
    return id;
}

// Every byte except the last is 0xab, so distinct n give distinct event ids. event_numbers later
// reads byte 15 back to name each row.
platform::Uuid event_uuid(std::uint8_t n) {
    platform::Uuid u;
    u.bytes.fill(0xab);
    u.bytes[15] = n;
    return u;
}

// Whole seconds so that every backend stores them exactly.
st::Timestamp at(std::int64_t secs) { return st::Timestamp{std::chrono::seconds{secs}}; }

// Truncates the wall clock to whole microseconds, so every offset built from it is also a whole
// number of microseconds.
st::Timestamp now_us() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Action and decision are fixed; n only sets the event id. Two events built with the same n
// therefore collide as duplicates.
st::StorageAuditEvent audit_event(std::uint8_t n, st::Timestamp ts, core::ZezuzId who, std::optional<std::string> team,
                                  bool dry_run = false) {
    st::StorageAuditEvent e;
    e.ts = ts;
    e.event_id = event_uuid(n);
    e.zezuz_id = who;
    e.team_id = std::move(team);
    e.action = "PolicyViolation";
    e.decision = "deny";
    e.dry_run = dry_run;
    return e;
}

// The name is stored only as metadata["name"], and only when it is given. Fixed registration and
// last-seen times let whole records compare with ==.
st::StoredZezuz stored_agent(std::uint8_t n, std::optional<std::string> name, std::optional<std::string> team = {},
                             std::optional<std::string> org = {}) {
    st::StoredZezuz z;
    z.zezuz_id = agent(n);
    z.team_id = std::move(team);
    z.org_id = std::move(org);
    if (name) z.metadata["name"] = *name;
    z.registered_at = at(1700000000);
    z.last_seen_at = at(1700000100);
    return z;
}

// Maps rows to the last byte of their event ids, so a query result compares with a list such as
// {4, 3, 2}.
std::vector<std::uint8_t> event_numbers(const std::vector<st::StorageAuditEvent>& rows) {
    std::vector<std::uint8_t> out;
    for (const auto& r : rows) out.push_back(r.event_id.bytes[15]);
    return out;
}

}  // namespace

// Checks that each field, including optional ones and a nested JSON payload, reads back equal to
// what was written.
TEST_P(StorageConformance, AuditEventRoundTripsEveryField) {
    auto e = audit_event(1, at(1735732800) + 250ms, agent(1), "team-a", true);
    e.shadow_decision = "allow";
    e.matched_rule_id = "rule-7";
    e.payload = st::Json::parse(R"({"z":1,"a":[true,null,"x"],"m":{"k":"v"}})");
    ASSERT_TRUE(run(store().append_audit_event(e)));
    auto rows = run(store().query_audit_events({}));
    ASSERT_TRUE(rows) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front(), e);
    // The dump has sorted keys regardless of the order in the written text, so this exact string
    // is expected from every backend.
    EXPECT_EQ(rows->front().payload->dump(), R"({"a":[true,null,"x"],"m":{"k":"v"},"z":1})");

    auto bare = audit_event(2, at(1735732801), agent(1), std::nullopt);
    ASSERT_TRUE(run(store().append_audit_event(bare)));
    // Rows come newest first, and bare (…801) is newer than e (…800.25), so limit 1 returns bare
    // alone.
    auto got = run(store().query_audit_events(st::AuditQuery{.limit = 1}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->front(), bare);  // absent options stay absent

    // A payload handed over as stored text reads back as the value it spells.
    auto texted = audit_event(3, at(1735732802), agent(1), std::nullopt);
    // Only the stored text is set here, not the parsed payload.
    texted.payload_text = R"({"a":[true,null,"x"],"m":{"k":"v"},"z":1})";
    // The batch append returns one result per row; front() is the result for texted.
    ASSERT_TRUE(run(store().append_audit_events({texted})).front());
    // since is inclusive and texted is the only event at …802 or later, so exactly one row is
    // expected.
    auto read = run(store().query_audit_events(st::AuditQuery{.since = at(1735732802)}));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    ASSERT_TRUE(read->front().payload);
    EXPECT_EQ(read->front().payload->dump(), *texted.payload_text);
    // The read side fills payload from the text and leaves payload_text empty.
    EXPECT_FALSE(read->front().payload_text);
}

TEST_P(StorageConformance, DuplicateAuditEventFailsAndKeepsOneRow) {
    const auto e = audit_event(1, at(1735732800), agent(1), "t");
    ASSERT_TRUE(run(store().append_audit_event(e)));
    auto again = run(store().append_audit_event(e));
    ASSERT_FALSE(again);
    // A repeated event id is reported as QueryFailed, not Conflict or NotFound, and the count
    // shows the failed insert added no row.
    EXPECT_EQ(again.error().kind(), st::StorageErrorKind::QueryFailed);
    auto count = run(store().count_audit_events({}));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1u);
}

TEST_P(StorageConformance, BatchAppendReportsEachRow) {
    const auto a = audit_event(1, at(1735732800), agent(1), "t");
    const auto b = audit_event(2, at(1735732801), agent(1), "t");
    ASSERT_TRUE(run(store().append_audit_event(a)));
    // Row b is new, a repeats an id already stored, and the third row is new. The middle failure
    // must not stop or undo its neighbours, so the count becomes 3.
    auto results = run(store().append_audit_events({b, a, audit_event(3, at(1735732802), agent(2), {})}));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_TRUE(results[2]);
    auto count = run(store().count_audit_events({}));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3u);
}

TEST_P(StorageConformance, AuditFiltersOrderingAndPaging) {
    // Events 0..4 at t0..t4; agents 1,1,2,2,1; teams x,y,x,none,x; dry runs at 1 and 3.
    const std::int64_t t0 = 1735732800;
    const std::uint8_t agents[] = {1, 1, 2, 2, 1};
    const std::optional<std::string> teams[] = {"x", "y", "x", std::nullopt, "x"};
    for (std::uint8_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(
            run(store().append_audit_event(audit_event(i, at(t0 + i), agent(agents[i]), teams[i], i % 2 == 1))));
    }
    // With this flag an audit offset skips rows even when no limit is given; the "offset without
    // limit" case switches on it.
    const bool skip = traits().audit_offset_without_limit_skips;
    struct Case {
        const char* name;
        st::AuditQuery query;
        std::vector<std::uint8_t> rows;  // newest first
        std::uint64_t count;             // ignores limit and offset
    };
    // Example for "all together": agent 1 has events 0, 1 and 4, team x narrows that to 0 and 4,
    // and since t0+1 leaves only 4. Counts apply the filters but never limit or offset. With skip
    // set, offset 2 drops 4 and 3 and leaves 2, 1, 0.
    const Case cases[] = {
        {"everything", {}, {4, 3, 2, 1, 0}, 5},
        {"agent", {.zezuz_id = agent(1)}, {4, 1, 0}, 3},
        {"team", {.team_id = "x"}, {4, 2, 0}, 3},
        {"since is inclusive", {.since = at(t0 + 2)}, {4, 3, 2}, 3},
        {"until is exclusive", {.until = at(t0 + 2)}, {1, 0}, 2},
        {"empty range", {.since = at(t0 + 2), .until = at(t0 + 2)}, {}, 0},
        {"dry runs only", {.dry_run_only = true}, {3, 1}, 2},
        {"all together", {.zezuz_id = agent(1), .team_id = "x", .since = at(t0 + 1)}, {4}, 1},
        {"limit", {.limit = 2}, {4, 3}, 5},
        {"limit and offset", {.limit = 2, .offset = 1}, {3, 2}, 5},
        {"offset without limit",
         {.offset = 2},
         skip ? std::vector<std::uint8_t>{2, 1, 0} : std::vector<std::uint8_t>{4, 3, 2, 1, 0},
         5},
        {"count ignores limit", {.limit = 1}, {4}, 5},
    };
    // SCOPED_TRACE labels any failure with the case name. A failed query ASSERT ends the whole
    // test, not just that case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = run(store().query_audit_events(c.query));
        ASSERT_TRUE(rows) << rows.error().to_string();
        EXPECT_EQ(event_numbers(*rows), c.rows);
        auto count = run(store().count_audit_events(c.query));
        ASSERT_TRUE(count) << count.error().to_string();
        EXPECT_EQ(*count, c.count);
    }
}

TEST_P(StorageConformance, TimestampsKeepTheBackendResolution) {
    // Example: at microsecond resolution the remainder 789 ns is cut off and …123456000 ns is
    // expected. At nanosecond resolution the value is unchanged.
    const auto ts = at(1735732800) + 123456789ns;
    ASSERT_TRUE(run(store().append_audit_event(audit_event(1, ts, agent(1), {}))));
    auto rows = run(store().query_audit_events({}));
    ASSERT_TRUE(rows);
    const auto expected = ts - (ts.time_since_epoch() % traits().timestamp_resolution);
    EXPECT_EQ(rows->front().ts, expected);
}

TEST_P(StorageConformance, UpsertCreatesThenReplaces) {
    auto first = stored_agent(1, "alpha", "team-a", "org-a");
    first.metadata["zeta"] = 1;
    ASSERT_TRUE(run(store().upsert_zezuz(first)));
    auto got = run(store().get_zezuz(agent(1)));
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->has_value());
    // Equality covers the extra metadata key, team, org and both times.
    EXPECT_EQ(**got, first);

    // The second upsert omits the team. The expected record has no team, so the upsert replaces
    // the row rather than merging into it.
    auto second = stored_agent(1, "beta", std::nullopt, "org-b");
    second.registered_at = at(1800000000);
    second.last_seen_at = at(1800000100);
    second.enforcement_mode = "observe";
    ASSERT_TRUE(run(store().upsert_zezuz(second)));
    got = run(store().get_zezuz(agent(1)));
    ASSERT_TRUE(got && got->has_value());
    auto expected = second;
    // Only backends with this trait keep the first registration time; every other field still
    // comes from the second upsert.
    if (traits().keeps_first_registered_at) expected.registered_at = first.registered_at;
    EXPECT_EQ(**got, expected);

    // An unknown agent is a successful result holding an empty optional, not an error.
    auto missing = run(store().get_zezuz(agent(9)));
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());
}

TEST_P(StorageConformance, ListAgentsFiltersAndPages) {
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(1, "ab", "t1", "o1"))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(2, "cab", "t1", "o2"))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(3, "abc", "t2", "o1"))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(4, std::nullopt, "t2", "o2"))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(5, "xyz", std::nullopt, std::nullopt))));
    // Controls whether the "ABC" case matches "abc".
    const bool nocase = traits().name_filter_ignores_ascii_case;
    struct Case {
        const char* name;
        st::ZezuzFilter filter;
        std::vector<std::uint8_t> agents;  // ordered by id
    };
    // Name filters match substrings of metadata["name"] with LIKE wildcards. "ab" finds ab, cab
    // and abc. "a_c" and "a%c" find only abc, because cab has no c after its a. Agent 4 has no
    // name, so no name filter returns it. Results are ordered by id.
    const Case cases[] = {
        {"everything", {}, {1, 2, 3, 4, 5}},
        {"team", {.team_id = "t1"}, {1, 2}},
        {"org", {.org_id = "o1"}, {1, 3}},
        {"team and org", {.team_id = "t2", .org_id = "o2"}, {4}},
        {"name contains", {.name = "ab"}, {1, 2, 3}},
        {"underscore is a wildcard", {.name = "a_c"}, {3}},
        {"percent is a wildcard", {.name = "a%c"}, {3}},
        {"ascii case", {.name = "ABC"}, nocase ? std::vector<std::uint8_t>{3} : std::vector<std::uint8_t>{}},
        {"no match", {.name = "qq"}, {}},
        {"limit", {.limit = 2}, {1, 2}},
        {"limit and offset", {.limit = 2, .offset = 3}, {4, 5}},
        {"offset without limit is ignored", {.offset = 3}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rows = run(store().list_agents(c.filter));
        ASSERT_TRUE(rows) << rows.error().to_string();
        std::vector<std::uint8_t> got;
        for (const auto& z : *rows) got.push_back(z.zezuz_id.bytes[15]);
        EXPECT_EQ(got, c.agents);
    }
}

// The first delete succeeds, and repeating it yields NotFound with the id in hyphenated text.
TEST_P(StorageConformance, DeleteZezuzAndNotFound) {
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(1, "a"))));
    ASSERT_TRUE(run(store().delete_zezuz(agent(1))));
    auto again = run(store().delete_zezuz(agent(1)));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), st::StorageErrorKind::NotFound);
    EXPECT_EQ(again.error().to_string(), "record not found: 10000000-0000-0000-0000-000000000001");
}

TEST_P(StorageConformance, PolicyVersionsSaveListAndRollback) {
    // Each save of the same name gets the next version, starting at 1, and is stored inactive.
    for (std::uint32_t v = 1; v <= 3; ++v) {
        const st::StoredPolicyDocument doc{"base", "version: " + std::to_string(v) + "\n"};
        auto saved = run(store().save_policy(doc));
        ASSERT_TRUE(saved) << saved.error().to_string();
        EXPECT_EQ(saved->info.name, "base");
        EXPECT_EQ(saved->info.version, v);
        EXPECT_FALSE(saved->info.is_active);
        EXPECT_EQ(saved->policy, doc);
    }
    // Saving alone activates nothing, so no version is active yet.
    auto active = run(store().get_active_policy("base"));
    ASSERT_TRUE(active);
    EXPECT_FALSE(active->has_value());

    auto versions = run(store().list_policy_versions("base"));
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 3u);
    // Versions are listed newest first.
    EXPECT_EQ((*versions)[0].version, 3u);
    EXPECT_EQ((*versions)[2].version, 1u);

    ASSERT_TRUE(run(store().rollback_policy("base", 2)));
    // Rolling back to the version that is already active still succeeds.
    ASSERT_TRUE(run(store().rollback_policy("base", 2)));  // idempotent
    active = run(store().get_active_policy("base"));
    ASSERT_TRUE(active && active->has_value());
    EXPECT_EQ(**active, (st::StoredPolicyDocument{"base", "version: 2\n"}));

    auto missing = run(store().rollback_policy("base", 7));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), st::StorageErrorKind::NotFound);
    // A missing version is NotFound, with the message formatted as name@version.
    EXPECT_EQ(missing.error().message(), "base@7");
    versions = run(store().list_policy_versions("base"));
    ASSERT_TRUE(versions);
    // The failed rollback to version 7 left version 2 as the only active version.
    for (const auto& info : *versions) EXPECT_EQ(info.is_active, info.version == 2) << info.version;

    // A name with no versions gives an empty list, not an error.
    auto none = run(store().list_policy_versions("other"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_P(StorageConformance, PolicyDocumentsRoundTrip) {
    struct Case {
        const char* name;
        std::string document;
        std::string json_compacted;  // what a compacting backend returns for JSON text
    };
    const Case cases[] = {
        {"yaml", "version: 1\nrules:\n  - allow: \"x\"\n", ""},
        {"json object", "{ \"b\": 1,\n  \"a\": 2 }", R"({"a":2,"b":1})"},
        {"non-ascii", "name: caf\xc3\xa9\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("p-") + c.name;
        ASSERT_TRUE(run(store().save_policy({name, c.document})));
        // get_active_policy reads only the active version, and a save leaves it inactive, so
        // version 1 is activated first.
        ASSERT_TRUE(run(store().rollback_policy(name, 1)));
        auto got = run(store().get_active_policy(name));
        ASSERT_TRUE(got && got->has_value());
        // Compaction applies only to cases with a compacted form; YAML and other non-JSON text
        // must come back byte for byte.
        const bool compacted = traits().json_policy_documents_compacted && !c.json_compacted.empty();
        EXPECT_EQ((*got)->document, compacted ? c.json_compacted : c.document);
    }
    // The bytes 0xff 0xfe are not valid UTF-8. Saving them must fail with QueryFailed and leave no
    // version behind.
    auto bad = run(store().save_policy({"bad", std::string("a\xff\xfe", 3)}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), st::StorageErrorKind::QueryFailed);
    // rfind at position 0 returns 0 only when the message starts with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ(bad.error().message().rfind("document bytes not UTF-8: ", 0), 0u) << bad.error().message();
    auto none = run(store().list_policy_versions("bad"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_P(StorageConformance, ConcurrentSavesGetDistinctVersions) {
    constexpr int kSavers = 8;
    // Each saver writes only slot i. An empty optional would show that a saver never finished.
    std::vector<std::optional<st::StorageResult<st::SavedPolicyVersion>>> results(kSavers);
    std::vector<std::function<boost::asio::awaitable<void>()>> savers;
    for (int i = 0; i < kSavers; ++i) {
        savers.push_back([this, &results, i]() -> boost::asio::awaitable<void> {
            st::StoredPolicyDocument doc{"race", "n: " + std::to_string(i)};
            auto saved = co_await store().save_policy(std::move(doc));
            results[i].emplace(std::move(saved));
        });
    }
    runner().run_all(std::move(savers));
    std::set<std::uint32_t> versions;
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        // Every save that succeeds must hold a version no other save got. A save that loses the
        // race must fail with Conflict rather than any other error.
        if (*r) {
            EXPECT_TRUE(versions.insert((*r)->info.version).second);
        } else {
            EXPECT_EQ(r->error().kind(), st::StorageErrorKind::Conflict) << r->error().to_string();
        }
    }
    // At least one of the racing saves has to succeed.
    EXPECT_FALSE(versions.empty());
    auto stored = run(store().list_policy_versions("race"));
    ASSERT_TRUE(stored);
    // Failed saves leave no rows, so the stored versions match the successes one for one.
    EXPECT_EQ(stored->size(), versions.size());
}

TEST_P(StorageConformance, MetricsFilterOldestFirst) {
    const std::int64_t t0 = 1735732800;
    const struct {
        std::int64_t offset;
        std::uint8_t who;
        const char* metric;
        double value;
    } samples[] = {
        {3600, 1, "cpu", 4.0}, {0, 1, "cpu", 1.0}, {60, 1, "cpu", 2.0}, {60, 2, "cpu", 9.0}, {120, 1, "mem", 7.0}};
    // Samples are recorded out of time order, so the expected oldest-first results come from the
    // backend's ordering.
    for (const auto& s : samples) {
        st::MetricSample sample{at(t0 + s.offset), agent(s.who), s.metric, s.value, st::Json{{"host", "h1"}}};
        ASSERT_TRUE(run(store().record_metric(sample)));
    }
    struct Case {
        const char* name;
        st::MetricQuery query;
        std::vector<st::MetricPoint> points;
    };
    // "range" keeps only t0+60, because since is inclusive and until is exclusive. "limit" spans
    // both agents and returns the oldest cpu sample, 1.0 at t0.
    const Case cases[] = {
        {"agent and metric",
         {.zezuz_id = agent(1), .metric = "cpu"},
         {{at(t0), 1.0}, {at(t0 + 60), 2.0}, {at(t0 + 3600), 4.0}}},
        {"range",
         {.zezuz_id = agent(1), .metric = "cpu", .since = at(t0 + 60), .until = at(t0 + 3600)},
         {{at(t0 + 60), 2.0}}},
        {"limit", {.metric = "cpu", .limit = 1}, {{at(t0), 1.0}}},
        {"metric only", {.metric = "mem"}, {{at(t0 + 120), 7.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto points = run(store().query_metrics(c.query));
        ASSERT_TRUE(points) << points.error().to_string();
        EXPECT_EQ(*points, c.points);
    }
    // t0 falls on a whole hour. Agent 1's cpu samples at t0 and t0+60 average to 1.5, and t0+3600
    // starts a new bucket holding 4.0.
    auto bucketed = run(store().query_metrics({.zezuz_id = agent(1), .metric = "cpu", .bucket = "1 hour"}));
    ASSERT_TRUE(bucketed) << bucketed.error().to_string();
    if (traits().metric_buckets_aggregate) {
        EXPECT_EQ(*bucketed, (std::vector<st::MetricPoint>{{at(t0), 1.5}, {at(t0 + 3600), 4.0}}));
    } else {
        // A backend that does not aggregate ignores the bucket and returns the three raw samples.
        EXPECT_EQ(bucketed->size(), 3u);
    }
}

TEST_P(StorageConformance, MigrateIsHarmlessToRepeat) {
    ASSERT_TRUE(run(store().append_audit_event(audit_event(1, at(1735732800), agent(1), {}))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(1, "a"))));
    // Migrating again over existing data must succeed and keep the audit row and the agent.
    auto again = run(store().migrate());
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*run(store().count_audit_events({})), 1u);
    EXPECT_EQ(run(store().list_agents({}))->size(), 1u);
}

TEST_P(StorageConformance, RetentionDropsOnlyOldAuditRows) {
    const auto now = now_us();
    const auto day = std::chrono::hours{24};
    ASSERT_TRUE(run(store().append_audit_event(audit_event(1, now - 200 * day, agent(1), {}))));
    ASSERT_TRUE(run(store().append_audit_event(audit_event(2, now - 100 * day, agent(1), {}))));
    ASSERT_TRUE(run(store().append_audit_event(audit_event(3, now - 10 * day, agent(1), {}))));
    ASSERT_TRUE(run(store().append_audit_event(audit_event(4, now - 1 * day, agent(1), {}))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(1, "old"))));
    ASSERT_TRUE(run(store().record_metric({now - 400 * day, agent(1), "cpu", 1.0, st::Json::object()})));

    // With these numbers the test expects only the 200-day row to count as dropped and the 10- and
    // 1-day rows as hot; the 100-day row counts as neither.
    st::RetentionPolicy policy{.hot_days = 30, .warm_days = 90, .cold_action = st::ColdAction::Drop, .dry_run = true};
    auto dry = run(store().apply_retention(policy));
    ASSERT_TRUE(dry) << dry.error().to_string();
    EXPECT_EQ(dry->dropped_rows, 1u);
    EXPECT_EQ(dry->hot_rows, 2u);
    // A dry run reports its counts but deletes nothing.
    EXPECT_EQ(*run(store().count_audit_events({})), 4u);

    policy.dry_run = false;
    auto real = run(store().apply_retention(policy));
    ASSERT_TRUE(real) << real.error().to_string();
    EXPECT_EQ(real->dropped_rows, 1u);
    EXPECT_EQ(real->hot_rows, 2u);
    EXPECT_EQ(real->compressed_rows + real->archived_rows + real->freed_bytes, 0u);
    // ran_at is stamped no earlier than the moment the test's rows were based on.
    EXPECT_GE(real->ran_at, now);
    EXPECT_EQ(*run(store().count_audit_events({})), 3u);
    // Retention removes only audit rows; the agent and the 400-day-old metric sample survive.
    EXPECT_EQ(run(store().list_agents({}))->size(), 1u);
    EXPECT_EQ(run(store().query_metrics({}))->size(), 1u);

    // The new 300-day row is the only one old enough to be dropped or archived.
    ASSERT_TRUE(run(store().append_audit_event(audit_event(5, now - 300 * day, agent(1), {}))));
    policy.cold_action = st::ColdAction::Archive;
    policy.archive_url = "s3://bucket/audit";
    auto archived = run(store().apply_retention(policy));
    // A backend that refuses to archive must fail with RetentionError and keep the row, leaving 4
    // rows instead of 3.
    if (traits().archive_refused) {
        ASSERT_FALSE(archived);
        EXPECT_EQ(archived.error().kind(), st::StorageErrorKind::RetentionError);
        EXPECT_EQ(*run(store().count_audit_events({})), 4u);
    } else {
        ASSERT_TRUE(archived) << archived.error().to_string();
        EXPECT_EQ(archived->dropped_rows, 1u);
        EXPECT_EQ(*run(store().count_audit_events({})), 3u);
    }
}

TEST_P(StorageConformance, RetentionHotZeroAndHugeDayCounts) {
    const auto now = now_us();
    ASSERT_TRUE(run(store().append_audit_event(audit_event(1, now - std::chrono::hours{1}, agent(1), {}))));
    ASSERT_TRUE(run(store().append_audit_event(audit_event(2, now + std::chrono::hours{1}, agent(1), {}))));
    // With zero hot days the cutoff is the moment the pass starts. The row an hour in the future
    // is counted as hot and the row an hour ago is not.
    auto zero = run(store().apply_retention({.hot_days = 0, .warm_days = 1, .dry_run = true}));
    ASSERT_TRUE(zero) << zero.error().to_string();
    EXPECT_EQ(zero->hot_rows, 1u);  // only the row stamped after the pass started

    // Cutoffs before any representable time: an error or a pass that deletes nothing, never a crash.
    auto huge = run(store().apply_retention({.hot_days = 4294967295u, .warm_days = 4294967295u}));
    if (huge) {
        EXPECT_EQ(huge->dropped_rows, 0u);
    }
    // Neither pass removed a row: the first was a dry run and the second must delete nothing.
    EXPECT_EQ(*run(store().count_audit_events({})), 2u);
}

TEST_P(StorageConformance, HealthcheckReportsCounts) {
    auto empty = run(store().healthcheck());
    ASSERT_TRUE(empty) << empty.error().to_string();
    // The health report's backend field must equal the traits name.
    EXPECT_EQ(empty->backend, traits().name);
    EXPECT_NE(empty->status, st::StorageHealthStatus::Unavailable);
    // A fresh store counts zero in each of the three tables.
    EXPECT_EQ(empty->audit_events + empty->zezuz_registry + empty->policy_versions, 0u);

    ASSERT_TRUE(run(store().append_audit_event(audit_event(1, at(1735732800), agent(1), {}))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(1, "a"))));
    ASSERT_TRUE(run(store().upsert_zezuz(stored_agent(2, "b"))));
    ASSERT_TRUE(run(store().save_policy({"p", "x: 1\n"})));
    auto full = run(store().healthcheck());
    ASSERT_TRUE(full);
    EXPECT_EQ(full->audit_events, 1u);
    // Two distinct agents count as two, and one save counts as one policy version.
    EXPECT_EQ(full->zezuz_registry, 2u);
    EXPECT_EQ(full->policy_versions, 1u);
}

}  // namespace vl::testing
