#include "core/capability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vl::core {
namespace {

Capability cap(std::string_view text) {
    auto parsed = parse_capability(text);
    EXPECT_TRUE(std::holds_alternative<Capability>(parsed)) << text;
    return std::get<Capability>(parsed);
}

std::set<Capability> caps(std::initializer_list<std::string_view> texts) {
    std::set<Capability> out;
    for (auto t : texts) out.insert(cap(t));
    return out;
}

CapabilitySet allow(std::initializer_list<std::string_view> texts) {
    CapabilitySet s;
    s.allow = caps(texts);
    return s;
}

TEST(CapabilityText, ParsesEveryFormAndDisplaysItBack) {
    const struct {
        const char* text;
        CapabilityKind kind;
        const char* name;
    } cases[] = {
        {"file_read", CapabilityKind::FileRead, ""},
        {"file_write", CapabilityKind::FileWrite, ""},
        {"file_delete", CapabilityKind::FileDelete, ""},
        {"network_outbound", CapabilityKind::NetworkOutbound, ""},
        {"network_inbound", CapabilityKind::NetworkInbound, ""},
        {"terminal_exec", CapabilityKind::TerminalExec, ""},
        {"zezuz_spawn", CapabilityKind::ZezuzSpawn, ""},
        {"mcp_tool:search", CapabilityKind::McpTool, "search"},
        {"mcp_tool:a:b", CapabilityKind::McpTool, "a:b"},
        {"mcp_tool: padded ", CapabilityKind::McpTool, " padded "},
        {"model:gpt-4", CapabilityKind::Model, "gpt-4"},
        {"model:model:", CapabilityKind::Model, "model:"},
    };
    for (const auto& c : cases) {
        const Capability parsed = cap(c.text);
        EXPECT_EQ(parsed.kind, c.kind) << c.text;
        EXPECT_EQ(parsed.name, c.name) << c.text;
        EXPECT_EQ(to_string(parsed), c.text);
    }
}

TEST(CapabilityText, RefusesOtherTextsWithTheirMessages) {
    const std::string with_nul("file_read\0x", 11);
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"mcp_tool:", "mcp_tool: name must not be empty"},
        {"model:", "model: name must not be empty"},
        {"MCP_TOOL:x", "unknown capability: 'MCP_TOOL:x'"},
        {"File_Read", "unknown capability: 'File_Read'"},
        {" file_read", "unknown capability: ' file_read'"},
        {"file_read ", "unknown capability: 'file_read '"},
        {"", "unknown capability: ''"},
        {"mcp_tool", "unknown capability: 'mcp_tool'"},
        {with_nul, "unknown capability: '" + with_nul + "'"},
        {"\xff\xfe", "unknown capability: '\xff\xfe'"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_capability(c.text);
        ASSERT_TRUE(std::holds_alternative<CapabilityParseError>(parsed)) << c.text;
        EXPECT_EQ(std::get<CapabilityParseError>(parsed).message, c.message);
    }
}

TEST(CapabilityOrder, SetsListByKindThenNameBytes) {
    const auto set = caps({"zezuz_spawn", "mcp_tool:b", "file_read", "mcp_tool:a", "model:x"});
    std::vector<std::string> listed;
    for (const auto& c : set) listed.push_back(to_string(c));
    EXPECT_EQ(listed, (std::vector<std::string>{"file_read", "mcp_tool:a", "mcp_tool:b", "model:x", "zezuz_spawn"}));

    EXPECT_LT(cap("mcp_tool:ab"), cap("mcp_tool:abc"));      // a prefix comes first
    EXPECT_LT(cap("mcp_tool:Z"), cap("mcp_tool:a"));         // bytes, not letters
    EXPECT_LT(cap("mcp_tool:z"), cap("mcp_tool:\xc3\xa9"));  // bytes compare unsigned
    EXPECT_LT(cap("mcp_tool:zzz"), cap("model:a"));
}

TEST(MergeCapabilities, AllowListRules) {
    CapabilitySet declared_empty;
    declared_empty.allow_declared = true;
    const struct {
        const char* what;
        CapabilitySet a, b;
        std::set<Capability> allow;
        bool declared;
    } cases[] = {
        {"disjoint lists intersect to nothing", allow({"file_read"}), allow({"file_write"}), {}, true},
        {"one list is copied", allow({"file_read"}), CapabilitySet{}, caps({"file_read"}), true},
        {"no lists", CapabilitySet{}, CapabilitySet{}, {}, false},
        {"overlap", allow({"file_read", "mcp_tool:x"}), allow({"mcp_tool:x", "zezuz_spawn"}), caps({"mcp_tool:x"}),
         true},
        {"an emptied list stays empty", declared_empty, allow({"file_read"}), {}, true},
        {"an emptied list against no list", declared_empty, CapabilitySet{}, {}, true},
    };
    for (const auto& c : cases) {
        for (const bool swapped : {false, true}) {
            const auto merged = swapped ? merge_capabilities(c.b, c.a) : merge_capabilities(c.a, c.b);
            EXPECT_EQ(merged.allow, c.allow) << c.what << (swapped ? " (swapped)" : "");
            EXPECT_EQ(merged.allow_declared, c.declared) << c.what << (swapped ? " (swapped)" : "");
        }
    }
}

TEST(MergeCapabilities, DenyIsTheUnionAndInputsAreUntouched) {
    CapabilitySet a = allow({"file_read"});
    a.deny = caps({"terminal_exec"});
    CapabilitySet b;
    b.deny = caps({"network_outbound", "terminal_exec"});
    const CapabilitySet a_before = a, b_before = b;
    const auto merged = merge_capabilities(a, b);
    EXPECT_EQ(merged.deny, caps({"network_outbound", "terminal_exec"}));
    EXPECT_EQ(a, a_before);
    EXPECT_EQ(b, b_before);
}

TEST(MergeCapabilities, ACascadeThatNarrowedToNothingIsNotWidenedByALaterDocument) {
    // Documents allowing {a}, {b}, {c}: the first two together allow nothing, so the third
    // cannot bring anything back.
    const std::vector<CapabilitySet> documents{allow({"mcp_tool:a"}), allow({"mcp_tool:b"}), allow({"mcp_tool:c"})};
    CapabilitySet folded;
    for (const auto& d : documents) folded = merge_capabilities(folded, d);
    EXPECT_TRUE(folded.allow.empty()) << folded;
    EXPECT_TRUE(folded.allow_declared);
}

TEST(MergeCapabilities, FoldResultDoesNotDependOnDocumentOrder) {
    std::vector<CapabilitySet> documents{allow({"file_read", "mcp_tool:a", "model:m"}), CapabilitySet{},
                                         allow({"mcp_tool:a", "model:m", "zezuz_spawn"}),
                                         allow({"model:m", "mcp_tool:a", "file_write"})};
    documents[1].deny = caps({"file_delete"});
    CapabilitySet reference;
    for (const auto& d : documents) reference = merge_capabilities(reference, d);
    EXPECT_EQ(reference.allow, caps({"mcp_tool:a", "model:m"}));

    std::sort(documents.begin(), documents.end(), [](const auto& x, const auto& y) { return x.allow < y.allow; });
    do {
        CapabilitySet folded;
        for (const auto& d : documents) folded = merge_capabilities(folded, d);
        EXPECT_EQ(folded, reference);
    } while (std::next_permutation(documents.begin(), documents.end(),
                                   [](const auto& x, const auto& y) { return x.allow < y.allow; }));
}

TEST(ActionToCapability, EachActionNeedsItsCapability) {
    const struct {
        GovernanceAction action;
        std::optional<std::string> needed;
    } cases[] = {
        {ToolCall{"llm_call", "{}"}, "mcp_tool:llm_call"},
        {ToolResult{"search", "{}"}, "mcp_tool:search"},
        {FileOp{"/a", FileOpKind::Read}, "file_read"},
        {FileOp{"/a", FileOpKind::Write}, "file_write"},
        {FileOp{"/a", FileOpKind::Append}, "file_write"},
        {FileOp{"/a", FileOpKind::Delete}, "file_delete"},
        {NetworkCall{"https://x", "GET"}, "network_outbound"},
        {ProcessExec{"ls -l"}, "terminal_exec"},
        {Message{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto needed = action_to_capability(c.action);
        ASSERT_EQ(needed.has_value(), c.needed.has_value());
        if (needed) {
            EXPECT_EQ(to_string(*needed), *c.needed);
        }
    }
}

}  // namespace
}  // namespace vl::core
