/*
 * Tests the logging front end. format_line renders a message followed by key=value fields, quoting
 * and escaping so that one call stays one line. parse_level and Filter::parse read the
 * environment-style level text. The global threshold or per-target filter decides which calls
 * reach sinks, and CaptureForTest collects matching lines for as long as it lives. Module types
 * tag their lines with a fixed target and follow later filter changes. Tests that change the level
 * save it first and restore it at the end, because the setting outlives each test.
 */
#include "platform/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vl::platform::log {
namespace {

// owned supplies a Field value from a std::string rather than from a literal.
TEST(Log, LineIsMessageThenKeyValuePairs) {
    const std::string owned = "owned text";
    struct Case {
        const char* name;
        std::vector<Field> fields;
        std::string expected;
    };
    // In these cases a value that holds a space, quote, newline or control byte, or that is empty,
    // comes out quoted. Inside the quotes, a quote and a backslash get a backslash, a newline
    // becomes \n and other control bytes become \xNN. Non-ASCII bytes pass through unchanged, and
    // the largest uint64 prints in full.
    const Case cases[] = {
        {"no fields", {}, "listener started"},
        {"plain values", {{"addr", "127.0.0.1"}, {"port", 8443}}, "listener started addr=127.0.0.1 port=8443"},
        {"numbers and bools",
         {{"neg", -3}, {"big", std::uint64_t{18446744073709551615u}}, {"ratio", 0.25}, {"tls", true}, {"dry", false}},
         "listener started neg=-3 big=18446744073709551615 ratio=0.25 tls=true dry=false"},
        {"spaces are quoted", {{"reason", owned}}, "listener started reason=\"owned text\""},
        {"empty value is quoted", {{"user", ""}}, "listener started user=\"\""},
        {"quotes and equals are escaped", {{"q", "a\"b=c\\d"}}, "listener started q=\"a\\\"b=c\\\\d\""},
        {"newlines cannot forge a line", {{"path", "x\nlevel=error"}}, "listener started path=\"x\\nlevel=error\""},
        {"control bytes are escaped", {{"raw", std::string("a\x01z")}}, "listener started raw=\"a\\x01z\""},
        {"utf-8 passes through", {{"name", "caf\xc3\xa9"}}, "listener started name=caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_line("listener started", c.fields), c.expected);
    }
    // The message is escaped too but not quoted, so a newline in it cannot start a second line.
    EXPECT_EQ(format_line("bad\nmessage", {}), "bad\\nmessage");
}

TEST(Log, LevelNamesFromTheEnvironmentForm) {
    struct Case {
        const char* text;
        std::optional<Level> expected;
    };
    // Names ignore case and accept the aliases warning, err and critical. With a directive list,
    // the result is the level the list gives the gateway's target: "vl=debug" covers it, while
    // "other=trace" does not, so the default warn applies. Unknown names and empty text give no
    // level.
    const Case cases[] = {
        {"trace", Level::trace},
        {"DEBUG", Level::debug},
        {"info", Level::info},
        {"warn", Level::warn},
        {"warning", Level::warn},
        {"err", Level::error},
        {"error", Level::error},
        {"critical", Level::error},
        {"off", Level::off},
        {"info,vl=debug", Level::debug},
        {"other=trace,warn", Level::warn},
        {"loud", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_level(c.text), c.expected) << c.text;
}

// A capture built without a level sees every level, as the debug "tick" line shows.
TEST(Log, CaptureSeesLinesAtItsLevel) {
    CaptureForTest all;
    CaptureForTest warnings(Level::warn);
    info("audit channel full", {{"dropped", 3}});
    debug("tick", {{"n", 1}});
    warn("policy reload failed", {{"path", "/etc/vl/policy.yaml"}, {"error", "bad indent"}});
    EXPECT_EQ(all.lines(),
              (std::vector<std::string>{"audit channel full dropped=3", "tick n=1",
                                        "policy reload failed path=/etc/vl/policy.yaml error=\"bad indent\""}));
    // Two captures alive at once each keep only the lines at or above their own level.
    EXPECT_EQ(warnings.lines(),
              (std::vector<std::string>{"policy reload failed path=/etc/vl/policy.yaml error=\"bad indent\""}));
    ASSERT_EQ(all.entries().size(), 3u);
    EXPECT_EQ(all.entries()[1].level, Level::debug);
    // contains matches any part of a captured line, not only a whole line.
    EXPECT_TRUE(all.contains("dropped=3"));
    EXPECT_FALSE(all.contains("nothing like this"));
    all.clear();
    EXPECT_TRUE(all.lines().empty());
}

TEST(Log, FilteredOutCallsAreSkipped) {
    const Level before = level();
    // The threshold is raised to warn, so the next checks see which calls pass.
    set_level(Level::warn);
    {
        CaptureForTest errors(Level::error);
        // With only an error-level capture alive, info stays disabled, so that capture does not
        // lower the warn threshold.
        EXPECT_FALSE(enabled(Level::info));
        EXPECT_TRUE(enabled(Level::warn));
        // info is below the warn threshold, so no capture receives it.
        info("not written");
        error("written", {{"code", 5}});
        EXPECT_EQ(errors.lines(), (std::vector<std::string>{"written code=5"}));
    }
    {
        CaptureForTest everything;  // a capture lowers the threshold while it lives
        EXPECT_TRUE(enabled(Level::trace));
    }
    // Once the capture is gone, the warn threshold applies again.
    EXPECT_FALSE(enabled(Level::trace));
    EXPECT_FALSE(enabled(Level::off));
    set_level(before);
}

TEST(Log, FilterDirectivesGiveEachTargetItsLevel) {
    struct Case {
        const char* text;
        const char* target;
        std::optional<Level> expected;  // nullopt: the text does not parse
    };
    // Trace for "warn,vl_gateway::engine=debug": the engine directive covers
    // "vl_gateway::engine::evaluate", which gets debug. It does not cover the shorter
    // "vl_gateway", which falls back to warn. Spaces and case are ignored and empty entries are
    // skipped. A directive with no target, an unknown level name, or text with no directive fails
    // the whole parse.
    const Case cases[] = {
        {"info", "vl_gateway::registry::store", Level::info},
        {"warn,vl_gateway::engine=debug", "vl_gateway::engine::evaluate", Level::debug},
        {"warn,vl_gateway::engine=debug", "vl_gateway::engine", Level::debug},
        {"warn,vl_gateway::engine=debug", "vl_gateway::registry::store", Level::warn},
        {"warn,vl_gateway::engine=debug", "vl_gateway", Level::warn},
        // The longest covering target decides, in whatever order the directives come.
        {"vl_gateway::registry::store=trace,vl_gateway=error", "vl_gateway::registry::store", Level::trace},
        {"vl_gateway::registry::store=trace,vl_gateway=error", "vl_gateway::registry::convert", Level::error},
        {"vl_gateway=error,vl_gateway::registry=info,warn", "vl_gateway::registry::store", Level::info},
        // A target no directive covers is off unless a default level is named.
        {"vl_gateway::engine=debug", "vl_gateway::server", Level::off},
        {"vl=debug", "vl_gateway::server", Level::debug},
        {" WARN , vl_gateway::server = Info ", "vl_gateway::server", Level::info},
        {"info,,", "vl_gateway", Level::info},
        {"vl_gateway::engine=loud", "vl_gateway::engine", std::nullopt},
        {"=debug", "vl_gateway", std::nullopt},
        {"info,loud", "vl_gateway", std::nullopt},
        {"", "vl_gateway", std::nullopt},
        {",", "vl_gateway", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.target);
        const auto filter = Filter::parse(c.text);
        // A parse either fails as a whole or yields a filter; no case yields a filter that leaves
        // out a bad directive.
        ASSERT_EQ(filter.has_value(), c.expected.has_value());
        if (filter) {
            EXPECT_EQ(filter->level_for(c.target), *c.expected);
        }
    }
}

using EngineLog = Module<"vl_gateway::engine::evaluate">;
using StoreLog = Module<"vl_gateway::registry::store">;

TEST(Log, ATargetLevelDirectiveFiltersByModule) {
    const Level before = level();
    // EngineLog's target lies under vl_gateway::engine and gets debug; StoreLog's target matches
    // no directive and gets the default warn.
    set_filter(*Filter::parse("warn,vl_gateway::engine=debug"));
    EXPECT_TRUE(EngineLog::enabled(Level::debug));
    EXPECT_FALSE(EngineLog::enabled(Level::trace));
    EXPECT_FALSE(StoreLog::enabled(Level::info));
    EXPECT_TRUE(StoreLog::enabled(Level::warn));
    EXPECT_FALSE(enabled(Level::info));  // the gateway's own target, "vl_gateway"

    // Lines carry their module's target; a capture sees every target.
    {
        CaptureForTest capture(Level::debug);
        EngineLog::debug("rule matched", {{"rule", "r1"}});
        StoreLog::info("agent stored");
        info("plain");
        // Entries keep each line's target alongside its text, in call order; a plain info call is
        // tagged with the default target.
        const auto entries = capture.entries();
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].target, "vl_gateway::engine::evaluate");
        EXPECT_EQ(entries[0].line, "rule matched rule=r1");
        EXPECT_EQ(entries[1].target, "vl_gateway::registry::store");
        EXPECT_EQ(entries[2].target, "vl_gateway");
    }
    // Changing the filter reaches modules that already cached their levels.
    set_level(Level::trace);
    // set_level replaces the per-target filter with a single threshold for every target, StoreLog
    // included.
    EXPECT_TRUE(StoreLog::enabled(Level::trace));
    set_level(before);
    // Levels are ordered, so after the restore, debug is enabled for StoreLog exactly when the
    // saved threshold is debug or more verbose.
    EXPECT_EQ(StoreLog::enabled(Level::debug), before <= Level::debug);
}

}  // namespace
}  // namespace vl::platform::log
