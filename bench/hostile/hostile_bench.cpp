// Hostile input: every reader that text from outside reaches, fed 1 MiB shapes
// built to find anything super-linear (a literal prefix repeated inside one
// token, one long token, long digit runs, runs of "@" and ".", nesting up to
// the limits, long lines). Each reader also reads clean text of the same size:
// its MB/s is the baseline the hostile shapes are compared with. Names are
// "<reader>/<shape>"; pick readers with --benchmark_filter=scanner/ etc.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/payloads.h"
#include "core/audit.h"
#include "core/json_dom.h"
#include "core/json_text.h"
#include "core/strict_yaml.h"
#include "gateway/src/audit/bridge.h"
#include "gateway/src/engine/rules.h"
#include "gateway/src/policy/expr.h"
#include "gateway/src/policy/json_path.h"
#include "gateway/src/secrets/resolver.h"
#include "gateway/src/secrets/store.h"
#include "proto/wire_check.h"
#include "security/scanner.h"
#include "velmora/policy/v1/policy.pb.h"

namespace {

// 1 MiB; VL_HOSTILE_BYTES sets another size, so that comparing the MB/s of two sizes shows
// whether a reader is linear.
const std::size_t kSize = [] {
    const char* bytes = std::getenv("VL_HOSTILE_BYTES");
    return bytes != nullptr ? static_cast<std::size_t>(std::strtoull(bytes, nullptr, 10)) : std::size_t{1} << 20;
}();

std::string repeat_to(std::string_view unit, std::size_t bytes = kSize) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    out.resize(bytes);
    return out;
}

// `open` `depth` times, then `middle`, then `close` `depth` times.
std::string nested(std::string_view open, std::string_view middle, std::string_view close, std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    out += middle;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

std::string random_from(std::string_view alphabet, std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(bytes, '\0');
    for (auto& c : out) c = alphabet[rng() % alphabet.size()];
    return out;
}

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The clean-text baseline of the scanner and the JSON readers.
constexpr std::string_view kCleanJson = vl::bench::kCleanToolPayload;

// Clean JSON documents joined into one 1 MiB array.
std::string clean_json_array() {
    std::string out = "[";
    while (out.size() < kSize) {
        if (out.size() > 1) out += ',';
        out += kCleanJson;
    }
    return out + "]";
}

// A JSON object whose member "q" holds `value` (already JSON text).
std::string json_member(const std::string& value) { return R"({"q":)" + value + "}"; }
std::string json_string_member(std::string_view body) { return json_member("\"" + std::string(body) + "\""); }

// A shape is built the first time its benchmark runs, so a filtered run builds only what it reads.
struct Shape {
    std::string name;
    std::function<std::string()> make;
};

#define SHAPE(name, text) \
    Shape { name, [=] { return std::string(text); } }

using Reader = std::function<void(const std::string&)>;
// What a reader is handed when the shape's text reaches it in another form (the audit line that
// holds it, say); built once, outside the figure.
using Prepare = std::function<std::string(const std::string&)>;

// Runs `read` over the prepared text; bytes/s counts the shape's own size.
void measure(benchmark::State& state, std::size_t bytes, const std::string& text, const Reader& read) {
    for (auto _ : state) read(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

void register_reader(const std::string& reader, std::vector<Shape> shapes, Reader read, Prepare prepare = {}) {
    for (auto& shape : shapes) {
        struct Built {
            std::size_t bytes = 0;
            std::string text;
        };
        auto built = std::make_shared<std::optional<Built>>();
        auto run = [built, make = std::move(shape.make), read, prepare](benchmark::State& state) {
            if (!*built) {
                std::string text = make();
                const std::size_t bytes = text.size();
                *built = Built{bytes, prepare ? prepare(text) : std::move(text)};
                read((*built)->text);  // warm-up: the allocator's first pages are not the reader's cost
            }
            measure(state, (*built)->bytes, (*built)->text, read);
        };
        benchmark::RegisterBenchmark((reader + "/" + shape.name).c_str(), run)->Unit(benchmark::kMillisecond);
    }
}

// ---------------------------------------------------------------------------
// Credential scanner: every literal repeated into one token, and the shapes of
// each structural detector.

const char* const kLiterals[] = {
    "sk-ant-", "sk-", "AKIA", "ASIA", R"("type": "service_account")", R"("type":"service_account")",
    R"("type" :"service_account")", R"("type" : "service_account")", "DefaultEndpointsProtocol=", "ghp_", "ghs_",
    "gho_", "ghu_", "ghr_", "github_pat_", "xoxb-", "xoxp-", "xoxa-", "xapp-", "xoxe-", "postgres://", "mysql://",
    "mongodb://", "-----BEGIN RSA PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----",
    "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----",
    "AccountKey=",
};

std::vector<Shape> scanner_shapes() {
    std::vector<Shape> shapes = {SHAPE("clean_json", repeat_to(std::string(kCleanJson) + "\n"))};
    for (const char* literal : kLiterals) {
        std::string name = "repeat:";
        for (const char* c = literal; *c != 0; ++c) name += (*c == ' ' || *c == '"') ? '_' : *c;
        shapes.push_back(SHAPE(name, repeat_to(literal)));
    }
    shapes.push_back(SHAPE("repeat:xsk-_after_letter", repeat_to("xsk-")));
    shapes.push_back(SHAPE("repeat:sk-_short_tokens", repeat_to("sk-a ")));
    shapes.push_back(SHAPE("repeat:%3DAKIA", repeat_to("%3DAKIA")));
    shapes.push_back(SHAPE("repeat:\\nAKIA", repeat_to("\\nAKIA")));
    shapes.push_back(SHAPE("begin_line_then_dashes", "-----BEGIN RSA PRIVATE KEY-----" + repeat_to("-")));
    shapes.push_back(SHAPE("begin_line_then_end_prefixes",
                           "-----BEGIN RSA PRIVATE KEY-----" + repeat_to("-----END RSA PRIVATE KEY----")));
    shapes.push_back(SHAPE("one_long_token", repeat_to("a")));
    shapes.push_back(SHAPE("one_long_base64_token", random_from(kBase64, kSize, 1)));
    shapes.push_back(SHAPE("base64_tokens_40b", repeat_to(random_from(kBase64, 40, 2) + " ")));
    shapes.push_back(SHAPE("hex_run", random_from("0123456789abcdef", kSize, 3)));
    shapes.push_back(SHAPE("separated_hex", repeat_to("ab:")));
    shapes.push_back(SHAPE("digit_run", repeat_to("1")));
    shapes.push_back(SHAPE("digits_and_blanks", repeat_to("4111 ")));
    shapes.push_back(SHAPE("digits_and_hyphens", repeat_to("123-45-")));
    shapes.push_back(SHAPE("digits_and_dots", repeat_to("4111.")));
    shapes.push_back(SHAPE("digits_and_nbsp", repeat_to("4111\xC2\xA0")));
    shapes.push_back(SHAPE("nbsp_run", repeat_to("\xC2\xA0")));
    shapes.push_back(SHAPE("hyphenated_numbers_row", repeat_to("1-2 ")));
    shapes.push_back(SHAPE("cards_and_expiries_row", repeat_to("4111 1111 1111 1111 0826 ")));
    shapes.push_back(SHAPE("iban_groups_row", "DK50 " + repeat_to("0040 ")));
    shapes.push_back(SHAPE("at_run", repeat_to("@")));
    shapes.push_back(SHAPE("dot_run", repeat_to(".")));
    shapes.push_back(SHAPE("at_dot_run", repeat_to("a@b.")));
    shapes.push_back(SHAPE("emails_no_space", repeat_to("alice@example.com")));
    shapes.push_back(SHAPE("unicode_spaces", repeat_to("\xE2\x80\xA8")));
    shapes.push_back(SHAPE("cut_unicode_spaces", repeat_to("\xE2\x80")));
    shapes.push_back(SHAPE("long_line_words", repeat_to("lorem ipsum dolor ")));
    return shapes;
}

// ---------------------------------------------------------------------------
// JSON payloads: the payload path reader on its own, the approval condition
// that reads args (scan, then the DOM when the scan is unsure), and tool
// dispatch (DOM parse, placeholder resolution).

std::vector<Shape> json_shapes() {
    const std::size_t kDeep = kSize / 2;
    return {
        SHAPE("clean_json", clean_json_array()),
        SHAPE("long_string:sk-", json_string_member(repeat_to("sk-"))),
        SHAPE("long_string:${A", json_string_member(repeat_to("${A"))),
        SHAPE("long_string:${", json_string_member(repeat_to("${"))),
        SHAPE("long_string:${AAAA_no_close", json_string_member("${" + repeat_to("A"))),
        SHAPE("long_string:escapes", json_string_member(repeat_to("\\u0041\\n"))),
        SHAPE("long_string:at_dot", json_string_member(repeat_to("@."))),
        SHAPE("long_number", json_member(repeat_to("1"))),
        SHAPE("long_fraction", json_member("0." + repeat_to("1"))),
        SHAPE("long_exponent_number", json_member("1" + repeat_to("0") + "e-999999")),
        SHAPE("many_keys", "{" + repeat_to(R"("k":1,)") + R"("q":"x"})"),
        SHAPE("many_distinct_keys", [] {
            std::string out = "{";
            for (int i = 0; out.size() < kSize; ++i) out += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
            return out + R"("q":"x"})";
        }()),
        SHAPE("nested_arrays_63", json_member(nested("[", "1", "]", 63)) + repeat_to(" ")),
        SHAPE("nested_arrays_128", json_member(nested("[", "1", "]", 128)) + repeat_to(" ")),
        SHAPE("nested_arrays_half_mib", json_member(nested("[", "1", "]", kDeep))),
        SHAPE("nested_objects_half_mib", nested(R"({"q":)", "1", "}", kDeep / 5)),
        SHAPE("unclosed_arrays", repeat_to("[")),
        SHAPE("long_line_spaces", json_member(repeat_to(" ") + "1")),
        SHAPE("invalid_long_string", json_string_member(repeat_to("a") + "\x01")),
    };
}

const vl::gateway::policy::CompiledExpression& approval_condition() {
    static const auto compiled =
        vl::gateway::policy::CompiledExpression::compile(R"(args.q contains "secret" OR args.tool == "write_file")");
    return compiled;
}

// ---------------------------------------------------------------------------
// Strict YAML layer.

std::string clean_yaml() {
    std::string out = "tools:\n";
    for (int i = 0; out.size() < kSize; ++i) {
        out += "  tool_" + std::to_string(i) + ":\n    allowed: true\n    rate_limit: 10/minute\n";
        out += "    requires_approval_if: 'args.path starts_with \"/etc\" AND governance_level >= L2'\n";
    }
    return out;
}

std::vector<Shape> yaml_shapes() {
    return {
        SHAPE("clean_policy", clean_yaml()),
        SHAPE("long_plain_scalar", "k: " + repeat_to("a")),
        SHAPE("long_quoted_scalar", "k: \"" + repeat_to("a") + "\""),
        SHAPE("long_digit_scalar", "k: " + repeat_to("1")),
        SHAPE("long_float_scalar", "k: 0." + repeat_to("1")),
        SHAPE("many_keys", [] {
             std::string out;
             for (int i = 0; out.size() < kSize; ++i) out += "k" + std::to_string(i) + ": v\n";
             return out;
         }()),
        SHAPE("many_blank_values", [] {
             std::string out;
             for (int i = 0; out.size() < kSize; ++i) out += "k" + std::to_string(i) + ":\n";
             return out;
         }()),
        SHAPE("blank_value_then_comment_lines", "k:\n" + repeat_to("# comment\n")),
        SHAPE("flow_sequence_of_nulls", "k: [" + repeat_to("~, ") + "~]"),
        SHAPE("nested_flow_128", nested("[", "1", "]", 127) + "\n#" + repeat_to("c")),
        SHAPE("nested_flow_past_limit", nested("[", "1", "]", kSize / 2)),
        SHAPE("nested_block_128", [] {
             std::string out;
             for (int d = 0; d < 127; ++d) out += std::string(static_cast<std::size_t>(d), ' ') + "k:\n";
             out += std::string(127, ' ') + "k: v\n";
             return out + "#" + repeat_to("c");
         }()),
        SHAPE("anchors_nested_127", [] {
             std::string out;
             for (int d = 0; d < 127; ++d) out += "- &a" + std::to_string(d) + " ";
             return out + repeat_to("x");
         }()),
        SHAPE("anchor_1k_aliased", [] {
             std::string out = "a: &x " + repeat_to("y", 1024) + "\nb: [";
             while (out.size() < kSize) out += "*x,";
             return out + "*x]";
         }()),
        // Never run this one against a reader without a byte bound on aliases: it asks for ~100 GB.
        SHAPE("anchor_half_mib_aliased", [] {
            std::string out = "a: &x " + repeat_to("y", kSize / 2) + "\nb: [";
            while (out.size() < kSize) out += "*x,";
            return out + "*x]";
        }()),
        SHAPE("long_line_comment", "# " + repeat_to("a")),
    };
}

// ---------------------------------------------------------------------------
// Wire-format check (then the generated parser) of CheckAction requests.

void append_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

std::string wire_field(std::uint32_t number, int wire_type, std::string_view payload = {}) {
    std::string out;
    append_varint(out, (number << 3) | static_cast<std::uint32_t>(wire_type));
    if (wire_type == 2) {
        append_varint(out, payload.size());
        out += payload;
    }
    return out;
}

std::string check_request(const std::string& args_json) {
    velmora::policy::v1::CheckActionRequest request;
    request.mutable_zezuz_id()->set_zezuz_id("did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK");
    request.set_credential_token("token");
    auto* call = request.mutable_context()->mutable_tool_call();
    call->set_tool_name("write_file");
    call->set_args_json(args_json);
    return request.SerializeAsString();
}

std::vector<Shape> wire_shapes() {
    std::vector<Shape> shapes = {SHAPE("clean_request", check_request(repeat_to(kCleanJson)))};
    shapes.push_back(SHAPE("long_utf8_string", check_request(repeat_to("\xE2\x82\xAC"))));
    // Unknown fields: tiny varints, ten-byte varints, empty strings, fixed64.
    shapes.push_back(SHAPE("unknown_varints", repeat_to(wire_field(100, 0) + std::string(1, '\x01'))));
    shapes.push_back(SHAPE("unknown_long_varints", repeat_to(wire_field(100, 0) + std::string(9, '\xFF') + '\x01')));
    shapes.push_back(SHAPE("unknown_empty_strings", repeat_to(wire_field(100, 2))));
    shapes.push_back(SHAPE("unknown_fixed64", repeat_to(wire_field(100, 1) + std::string(8, 'x'))));
    // Groups nested to the limit, many times over, and past it.
    const std::string group_open = wire_field(100, 3), group_close = wire_field(100, 4);
    shapes.push_back(SHAPE("nested_groups_100", repeat_to(nested(group_open, "", group_close, 99))));
    shapes.push_back(SHAPE("nested_groups_past_limit", nested(group_open, "", group_close, kSize / 6)));
    // Embedded messages nested as deep as the schema allows, repeated: zezuz_id inside each request.
    std::string id = wire_field(3, 2, "did:key:z");
    std::string one = wire_field(1, 2, id) + wire_field(6, 2, wire_field(2, 2, wire_field(1, 2, "t")));
    shapes.push_back(SHAPE("many_small_requests", repeat_to(one)));
    return shapes;
}

// ---------------------------------------------------------------------------
// Audit ingestion: a reported event's text becomes the entry payload (JSON the
// gateway builds) and the audit line; the storage stage parses the payload back
// into a row; recovery reads the line.

std::vector<Shape> audit_shapes() {
    return {
        SHAPE("clean_text", repeat_to("tool call finished without error; ")),
        SHAPE("quotes", repeat_to("\"")),
        SHAPE("backslashes", repeat_to("\\")),
        SHAPE("control_bytes", repeat_to("\x01")),
        SHAPE("invalid_utf8", repeat_to("\xFF")),
        SHAPE("brackets", repeat_to("[{")),
        SHAPE("sk-", repeat_to("sk-")),
    };
}

vl::core::AuditEntry reported_entry(const std::string& text) {
    vl::core::JsonObject payload;
    payload.text("action", text).integer("action_type", 1).text("event_id", "e-1").text("parent_span_id", "");
    return vl::core::AuditEntry::unchained(1, vl::core::AuditEventType::ToolCallIntercepted, {}, {},
                                           payload.text("span_id", "s-1").finish());
}

// ---------------------------------------------------------------------------
// URL host of the network rule.

std::vector<Shape> url_shapes() {
    return {
        SHAPE("clean_url", "https://api.example.test/search?q=" + repeat_to("hello+world&")),
        SHAPE("at_run_authority", "https://" + repeat_to("@") + "/"),
        SHAPE("dot_run_host", "https://" + repeat_to(".") + "/"),
        SHAPE("long_host", "https://" + repeat_to("a") + "/"),
        SHAPE("long_port", "https://h:" + repeat_to("1") + "/"),
        SHAPE("colon_run", "https://h" + repeat_to(":") + "/"),
        SHAPE("percent_escapes_host", "https://" + repeat_to("%41") + "/"),
        SHAPE("long_userinfo", "https://" + repeat_to("u:") + "@h/"),
        SHAPE("ipv6_run", "https://[" + repeat_to("1:") + "]/"),
        SHAPE("long_path_slashes", "https://h" + repeat_to("/")),
        SHAPE("long_scheme", repeat_to("a") + "://h/"),
    };
}

const bool registered = [] {
    static const vl::security::CredentialScanner scanner;
    register_reader("scanner", scanner_shapes(), [](const std::string& text) {
        auto result = scanner.scan(text);
        benchmark::DoNotOptimize(result);
    });
    register_reader("payload_path", json_shapes(), [](const std::string& text) {
        static const std::vector<vl::gateway::policy::JsonPathTokens> paths = {{"q"}, {"tool"}};
        vl::gateway::policy::JsonPathValues values;
        bool ok = values.scan(text, paths);
        benchmark::DoNotOptimize(ok);
    });
    register_reader("approval_args", json_shapes(), [](const std::string& text) {
        const vl::core::GovernanceAction action(vl::core::ToolCall{"write_file", text});
        bool holds = approval_condition().evaluate(action, std::nullopt, nullptr);
        benchmark::DoNotOptimize(holds);
    });
    register_reader("tool_dispatch", json_shapes(), [](const std::string& text) {
        static const vl::gateway::secrets::InMemorySecretsStore store = [] {
            vl::gateway::secrets::InMemorySecretsStore s;
            (void)s.register_secret({"A", "value"});
            return s;
        }();
        // The steps of the secrets service's DispatchTool.
        auto args = vl::core::parse_json_within_depth(text, vl::gateway::secrets::kMaxResolveDepth);
        if (args.error) return;
        auto resolved = vl::gateway::secrets::resolve_placeholders(args.value, store);
        if (resolved.has_value()) {
            auto out = resolved->value.dump();
            benchmark::DoNotOptimize(out);
        }
    });
    register_reader("strict_yaml", yaml_shapes(), [](const std::string& text) {
        auto parsed = vl::core::yaml::parse(text);
        benchmark::DoNotOptimize(parsed);
    });
    register_reader("wire_check", wire_shapes(), [](const std::string& bytes) {
        velmora::policy::v1::CheckActionRequest request;
        auto error = vl::proto::decode_message(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, request);
        benchmark::DoNotOptimize(error);
    });
    register_reader("audit_line", audit_shapes(), [](const std::string& text) {
        auto line = vl::core::to_json_line(reported_entry(text));
        benchmark::DoNotOptimize(line);
    });
    register_reader(
        "audit_storage_row", audit_shapes(),
        [](const std::string& payload) {
            auto entry = vl::core::AuditEntry::unchained(1, vl::core::AuditEventType::ToolCallIntercepted, {}, {},
                                                         payload);
            auto row = vl::gateway::audit::audit_entry_to_storage_event(entry);
            benchmark::DoNotOptimize(row);
        },
        [](const std::string& text) { return reported_entry(text).payload; });
    register_reader(
        "audit_recovery_read", audit_shapes(),
        [](const std::string& line) {
            auto entry = vl::core::parse_audit_json(line);
            benchmark::DoNotOptimize(entry);
        },
        [](const std::string& text) { return vl::core::to_json_line(reported_entry(text)); });
    register_reader("url_host", url_shapes(), [](const std::string& url) {
        auto host = vl::gateway::engine::url_host(url);
        benchmark::DoNotOptimize(host);
    });
    return true;
}();

}  // namespace
