/*
 * Holds the three migration scripts as string constants and lists them, in version order, in a
 * table that embedded_migrations hands out as a span. migration_checksum hashes a script's exact
 * text with SHA-384. run_migrations compares that hash with the one stored when the script was
 * applied, so changing any byte of these literals, whitespace and SQL comments included, makes
 * migrating fail on a database that already applied it.
 */
#include "gateway/src/postgres/migrations.h"

#include <openssl/sha.h>

namespace vl::gateway::postgres {

namespace {

// Every CREATE uses IF NOT EXISTS, so the script also runs over tables that already exist.
// audit_events keeps ts in its primary key because a hypertable partitioned on ts needs its unique
// indexes to include that column.
constexpr std::string_view kInitial = R"sql(-- Agents, policy versions, audit events and metric samples.
CREATE TABLE IF NOT EXISTS zezuz_registry (
    zezuz_id         TEXT PRIMARY KEY,
    team_id          TEXT,
    org_id           TEXT,
    metadata         JSONB NOT NULL DEFAULT '{}',
    registered_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    enforcement_mode TEXT NOT NULL DEFAULT 'enforce'
);
CREATE INDEX IF NOT EXISTS idx_registry_team ON zezuz_registry(team_id);

CREATE TABLE IF NOT EXISTS policy_versions (
    id         BIGSERIAL PRIMARY KEY,
    name       TEXT NOT NULL,
    version    INT NOT NULL,
    document   JSONB NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    is_active  BOOLEAN NOT NULL DEFAULT false,
    UNIQUE (name, version)
);

CREATE TABLE IF NOT EXISTS audit_events (
    ts              TIMESTAMPTZ NOT NULL,
    event_id        UUID NOT NULL,
    zezuz_id        TEXT NOT NULL,
    team_id         TEXT,
    action          TEXT NOT NULL,
    decision        TEXT NOT NULL,
    dry_run         BOOLEAN NOT NULL DEFAULT false,
    shadow_decision TEXT,
    matched_rule_id TEXT,
    payload         JSONB,
    PRIMARY KEY (ts, event_id)
);
CREATE INDEX IF NOT EXISTS idx_audit_zezuz ON audit_events(zezuz_id, ts DESC);

CREATE TABLE IF NOT EXISTS metrics (
    ts       TIMESTAMPTZ NOT NULL,
    zezuz_id TEXT NOT NULL,
    metric   TEXT NOT NULL,
    value    DOUBLE PRECISION NOT NULL,
    labels   JSONB NOT NULL DEFAULT '{}'
);
)sql";

// Two DO blocks, each with its own exception handler. Without the extension, the first block
// raises only a notice. The second then fails at its first create_hypertable and also raises only
// a notice. Either way the migration succeeds and is recorded. An error inside a block undoes all
// of that block's statements together. Audit chunks span 7 days and are compressed after 30;
// metric chunks span 1 day and are compressed after 7.
constexpr std::string_view kHypertables =
    R"sql(-- Time-partitioned audit_events and metrics where TimescaleDB is available.
-- On a plain PostgreSQL server both blocks only raise a notice and the ordinary tables stay.
DO $$
BEGIN
    CREATE EXTENSION IF NOT EXISTS timescaledb CASCADE;
EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'TimescaleDB extension not available (%): skipping hypertable setup. \
                      Install the TimescaleDB extension for time-series query \
                      acceleration and auto-compression.', SQLERRM;
END
$$;

DO $$
BEGIN
    PERFORM create_hypertable('audit_events', 'ts',
        chunk_time_interval => INTERVAL '7 days',
        if_not_exists       => TRUE);
    ALTER TABLE audit_events SET (timescaledb.compress = true);
    PERFORM add_compression_policy('audit_events', INTERVAL '30 days', if_not_exists => TRUE);

    PERFORM create_hypertable('metrics', 'ts',
        chunk_time_interval => INTERVAL '1 day',
        if_not_exists       => TRUE);
    ALTER TABLE metrics SET (timescaledb.compress = true);
    PERFORM add_compression_policy('metrics', INTERVAL '7 days', if_not_exists => TRUE);
EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'TimescaleDB functions/parameters unavailable; hypertables not created (plain PostgreSQL fallback): %', SQLERRM;
END
$$;
)sql";

// Repeats migration 2's compress-then-policy steps in that order. if_not_exists lets it run where
// the policies are already attached, and any failure, including on plain PostgreSQL, ends in a
// notice.
constexpr std::string_view kCompression =
    R"sql(-- Enables compression before attaching the compression policies, for databases on which the
-- hypertable migration attached a policy to a table without compression enabled.
DO $$
BEGIN
    ALTER TABLE audit_events SET (timescaledb.compress = true);
    PERFORM add_compression_policy('audit_events', INTERVAL '30 days', if_not_exists => TRUE);
    ALTER TABLE metrics SET (timescaledb.compress = true);
    PERFORM add_compression_policy('metrics', INTERVAL '7 days', if_not_exists => TRUE);
EXCEPTION WHEN OTHERS THEN
    RAISE NOTICE 'Skipping columnstore + compression policy setup: %', SQLERRM;
END
$$;
)sql";

// Versions must stay unique and ascending. run_migrations applies them in array order and matches
// recorded rows to entries by version.
constexpr Migration kMigrations[] = {
    {1, "initial", "0001_initial.sql", kInitial},
    {2, "timescaledb hypertables", "0002_timescaledb_hypertables.sql", kHypertables},
    {3, "timescaledb compression policies", "0003_timescaledb_compression_policies.sql", kCompression},
};

}  // namespace

// The span views a static array, so it stays valid for the whole run of the program.
std::span<const Migration> embedded_migrations() { return kMigrations; }

std::array<std::uint8_t, 48> migration_checksum(std::string_view sql) {
    std::array<std::uint8_t, 48> digest{};
    // The digest covers the bytes exactly as stored, with no trimming or line-ending
    // normalisation.
    SHA384(reinterpret_cast<const unsigned char*>(sql.data()), sql.size(), digest.data());
    return digest;
}

}  // namespace vl::gateway::postgres
