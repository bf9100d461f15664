// The tolerant reader: YAML value tree → raw policy types.

#include <algorithm>
#include <bitset>
#include <cmath>
#include <limits>

#include "gateway/src/policy/number_text.h"
#include "platform/debug_quote.h"
#include "platform/hex.h"
#include "gateway/src/policy/raw.h"

namespace vl::gateway::policy::raw {

namespace {

using core::yaml::Value;
using Kind = Value::Kind;

// Texts longer than this are cut to their first 64 characters followed by "..." when quoted in a
// message.
constexpr std::size_t kQuoteLimit = 64;

// Thrown by fail and caught only in guarded, which turns it into the error alternative of a
// ReadResult; its own type keeps other exceptions from being caught there.
struct Failure {
    ReaderError error;
};

// The key path prefixes the message, e.g. path "tools.x.allow" gives "tools.x.allow: invalid type:
// ..."; top-level problems carry an empty path and the bare message.
[[noreturn]] void fail(std::string_view path, const std::string& message, Location where) {
    throw Failure{ReaderError{path.empty() ? message : std::string(path) + ": " + message, where}};
}

std::string shorten(std::string_view text) {
    if (text.size() <= kQuoteLimit) return std::string(text);
    return std::string(text.substr(0, kQuoteLimit)) + "...";
}

/// What a value is, for "invalid type" messages.
std::string describe(const Value& v) {
    // Scalars are shown by their source text, strings by their decoded text in debug quotes; the
    // final return is reached only for a kind not listed here.
    switch (v.kind()) {
        case Kind::Null: return "unit value";
        case Kind::Bool: return "boolean `" + v.raw() + "`";
        case Kind::Int: return "integer `" + shorten(v.raw()) + "`";
        case Kind::Double: return "floating point `" + shorten(v.raw()) + "`";
        case Kind::String: return "string " + platform::debug_quote(shorten(*v.as_string()));
        case Kind::Sequence: return "sequence";
        case Kind::Mapping: return "map";
    }
    return "value";
}

// The position reported is that of the offending node, which is a key when called from field_key
// or tools.
[[noreturn]] void invalid_type(std::string_view path, const Value& v, std::string_view expected) {
    fail(path, "invalid type: " + describe(v) + ", expected " + std::string(expected), v.location());
}

// "budget" and "timezone" give "budget.timezone"; an empty path gives the key alone.
std::string join(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// A value with no explicit tag; u32 uses it so that a tagged string such as "!!str 0b1" is not
// read as a binary literal.
bool is_plain(const Value& v) { return v.tag().empty(); }

/// Numeric value of an integer literal too large for 64 bits ("0x..." and "0o..." included).
double huge_integer(const Value& v) {
    const std::string& raw = v.raw();
    std::string_view digits = raw;
    double sign = 1.0;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        sign = digits.front() == '-' ? -1.0 : 1.0;
        digits.remove_prefix(1);
    }
    double base = 10.0;
    if (digits.starts_with("0x")) base = 16.0;
    if (digits.starts_with("0o")) base = 8.0;
    if (base != 10.0) digits.remove_prefix(2);
    if (base == 10.0) {
        if (auto d = parse_float_text(digits)) return sign * *d;
    }
    double value = 0.0;
    for (char c : digits) {
        value = value * base + std::max(0, platform::hex_digit_value(c));
    }
    return sign * value;
}

/// A top-level key that holds policy in a body: its sections, `scope`, `approval_timeout_secs`, and the
/// refused rule list.
bool is_body_section(std::string_view key) {
    // Every body key except `version`, plus `rules`; only envelope consults it, to note sections
    // written beside `spec`.
    static constexpr std::string_view kSections[] = {"scope", "network", "schedule", "budget", "data", "tools",
                                                     "capabilities", "approval_timeout_secs", "approval", "rules"};
    return std::find(std::begin(kSections), std::end(kSections), key) != std::end(kSections);
}

/// Which forms a read accepts: the tolerant forms of a bare text, or the
/// stricter typed forms inside an envelope's `spec`.
class Reader {
public:
    // True only for read_body_from_tree; bare texts and envelopes are read with the tolerant
    // forms.
    explicit Reader(bool in_spec) : in_spec_(in_spec) {}

    // A missing or empty document gives a RawPolicyDocument with every member absent. Each known
    // key owns one bit in seen; through the comma operator mark runs before the value is read, so
    // a second `tools` fails with "duplicate field `tools`" at the second key. Unrecognised keys
    // go to unknown_keys without a duplicate check.
    RawPolicyDocument body(const Value* v) {
        RawPolicyDocument doc;
        const Value::Mapping* map = required_section(v, "", "struct RawPolicyDocument");
        if (map == nullptr) return doc;
        Members seen;
        for (const auto& entry : *map) {
            const std::string key = field_key(entry, "");
            const Value& value = entry.value;
            // Top-level sections start their key paths from the bare key.
            const std::string path = key;
            if (key == "version")
                mark(seen, 0, key, entry), doc.version = text(value, path);
            else if (key == "scope")
                mark(seen, 1, key, entry), doc.scope = scope(value, path);
            else if (key == "network")
                mark(seen, 2, key, entry), doc.network = network(value, path);
            else if (key == "schedule")
                mark(seen, 3, key, entry), doc.schedule = schedule(value, path);
            else if (key == "budget")
                mark(seen, 4, key, entry), doc.budget = budget(value, path);
            else if (key == "data")
                mark(seen, 5, key, entry), doc.data = data(value, path);
            else if (key == "tools")
                mark(seen, 6, key, entry), doc.tools = tools(value, path);
            else if (key == "capabilities")
                mark(seen, 7, key, entry), doc.capabilities = capabilities(value, path);
            else if (key == "approval_timeout_secs")
                mark(seen, 8, key, entry), doc.approval_timeout_secs = u32(value, path);
            else if (key == "approval")
                mark(seen, 9, key, entry), doc.approval = approval(value, path);
            else
                unknown(doc.unknown_keys, key, entry);
        }
        return doc;
    }

    // Keys outside the four envelope fields are skipped, except body section names, recorded with
    // their key position in text order. A null `spec` is still marked, so writing it twice fails
    // even when the first is null. The spec value is copied unread; it is read later by
    // read_body_from_tree.
    GovernancePolicyEnvelope envelope(const Value* v) {
        GovernancePolicyEnvelope env;
        const Value::Mapping* map = required_section(v, "", "struct GovernancePolicyEnvelope");
        if (map == nullptr) return env;
        Members seen;
        for (const auto& entry : *map) {
            const std::string key = field_key(entry, "");
            if (key == "apiVersion")
                mark(seen, 0, key, entry), env.api_version = plain_text(entry.value, key);
            else if (key == "kind")
                mark(seen, 1, key, entry), env.kind = plain_text(entry.value, key);
            else if (key == "metadata")
                mark(seen, 2, key, entry), env.metadata = metadata(entry.value, key);
            else if (key == "spec") {
                mark(seen, 3, key, entry);
                if (!entry.value.is_null()) env.spec = entry.value;
            } else if (is_body_section(key)) {
                env.sections_beside_spec.push_back({key, entry.key.location()});
            }
        }
        return env;
    }

private:
    using Members = std::bitset<16>;

    // Slot numbers are local to each section; 16 bits cover the body's 10 members, the widest set.
    static void mark(Members& seen, std::size_t slot, const std::string& key, const core::yaml::MapEntry& entry) {
        if (seen.test(slot)) fail("", "duplicate field `" + key + "`", entry.key.location());
        seen.set(slot);
    }

    /// A mapping key read as text; collections are refused, and inside `spec` so is any non-string.
    std::string field_key(const core::yaml::MapEntry& entry, std::string_view path) const {
        const Value& key = entry.key;
        if (!key.is_scalar() || (in_spec_ && key.kind() != Kind::String)) invalid_type(path, key, "field identifier");
        return key.kind() == Kind::String ? *key.as_string() : key.raw();
    }

    // insert_or_assign means a repeated unknown key keeps its last value and position instead of
    // failing.
    void unknown(UnknownKeys& keys, const std::string& key, const core::yaml::MapEntry& entry) const {
        keys.insert_or_assign(key, UnknownKey{entry.value, entry.key.location()});
    }

    /// An empty value: nothing at all, the empty text, or (inside `spec`) any null.
    bool is_empty_value(const Value& v) const {
        // Outside spec only a blank value or the empty string counts as empty; an explicit null is
        // not.
        if (v.is_blank()) return true;
        if (in_spec_ && v.is_null()) return true;
        const std::string* s = v.as_string();
        return s != nullptr && s->empty();
    }

    /// A section that must be present: an empty value gives an empty section (nullptr).
    const Value::Mapping* required_section(const Value* v, std::string_view path, std::string_view description) const {
        if (v == nullptr || is_empty_value(*v)) return nullptr;
        const Value::Mapping* map = v->as_mapping();
        if (map == nullptr) invalid_type(path, *v, description);
        return map;
    }

    /// An optional section: null makes it absent (nullopt); otherwise a mapping.
    static const Value::Mapping* optional_section(const Value& v, std::string_view path, std::string_view description) {
        const Value::Mapping* map = v.as_mapping();
        if (map == nullptr) invalid_type(path, v, description);
        return map;
    }

    // Null is absent and a string is used as decoded. Outside spec another scalar keeps its raw
    // source text, e.g. `start: 9` gives "9"; inside spec, or for a collection, it is an invalid
    // type.
    std::optional<Located<std::string>> text(const Value& v, std::string_view path) const {
        if (v.is_null()) return std::nullopt;
        if (const std::string* s = v.as_string()) return Located<std::string>{*s, v.location()};
        if (in_spec_ || !v.is_scalar()) invalid_type(path, v, "a string");
        return Located<std::string>{v.raw(), v.location()};
    }

    // Used for the envelope's own fields, whose positions are not kept.
    std::optional<std::string> plain_text(const Value& v, std::string_view path) const {
        auto t = text(v, path);
        if (!t) return std::nullopt;
        return std::move(t->value);
    }

    // Integers and floats are both accepted, in either mode; strings are refused even in tolerant
    // mode. When the tree gives no double, huge_integer computes one from the literal's text.
    static std::optional<Located<double>> number(const Value& v, std::string_view path) {
        if (v.is_null()) return std::nullopt;
        if (v.kind() == Kind::Double || v.kind() == Kind::Int) {
            if (auto d = v.as_double()) return Located<double>{*d, v.location()};
            return Located<double>{huge_integer(v), v.location()};
        }
        invalid_type(path, v, "f64");
    }

    std::optional<Located<std::uint32_t>> u32(const Value& v, std::string_view path) const {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
        if (v.is_null()) return std::nullopt;
        if (const core::yaml::Integer* i = v.as_integer()) {
            // 4294967295 passes and 4294967296 fails with "invalid value", as does any negative
            // integer.
            if (i->negative || i->out_of_range || i->magnitude > kMax) {
                fail(path, "invalid value: integer `" + shorten(v.raw()) + "`, expected u32", v.location());
            }
            return Located<std::uint32_t>{static_cast<std::uint32_t>(i->magnitude), v.location()};
        }
        // Only the tolerant forms accept an untagged "0b..." string, since binary literals reach
        // the tree as text.
        if (!in_spec_ && v.kind() == Kind::String && is_plain(v)) {
            if (auto bin = binary_literal(v.raw())) {
                if (*bin > kMax)
                    fail(path, "invalid value: integer `" + shorten(v.raw()) + "`, expected u32", v.location());
                return Located<std::uint32_t>{static_cast<std::uint32_t>(*bin), v.location()};
            }
        }
        invalid_type(path, v, "u32");
    }

    /// "0b101" (the strict layer leaves binary literals as text); kMax+1 when too large.
    static std::optional<std::uint64_t> binary_literal(std::string_view raw) {
        if (!raw.starts_with("0b") || raw.size() == 2) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : raw.substr(2)) {
            if (c != '0' && c != '1') return std::nullopt;
            value = value * 2 + static_cast<std::uint64_t>(c - '0');
            if (value > std::numeric_limits<std::uint32_t>::max()) return value;
        }
        return value;
    }

    // Which spellings count as booleans is left to as_bool; the rule is the same in both modes.
    static std::optional<Located<bool>> boolean(const Value& v, std::string_view path) {
        if (v.is_null()) return std::nullopt;
        if (auto b = v.as_bool()) return Located<bool>{*b, v.location()};
        invalid_type(path, v, "a boolean");
    }

    // Null is absent, while an empty sequence gives a present, empty list. A bad item is reported
    // with its index, e.g. "network.allowlist[2]"; outside spec a scalar item keeps its raw text,
    // inside spec only strings pass, and collections never do.
    std::optional<TextList> text_list(const Value& v, std::string_view path) const {
        if (v.is_null()) return std::nullopt;
        const Value::Sequence* seq = v.as_sequence();
        if (seq == nullptr) invalid_type(path, v, "a sequence");
        TextList out;
        out.reserve(seq->size());
        for (std::size_t i = 0; i < seq->size(); ++i) {
            const Value& item = (*seq)[i];
            const std::string item_path = std::string(path) + "[" + std::to_string(i) + "]";
            if (const std::string* s = item.as_string()) {
                out.push_back({*s, item.location()});
            } else if (!in_spec_ && item.is_scalar()) {
                out.push_back({item.raw(), item.location()});
            } else {
                invalid_type(item_path, item, "a string");
            }
        }
        return out;
    }

    // Read as text first, so the tolerant scalar forms apply; a from_str error is reported with
    // the key path at the value's position.
    std::optional<Located<PolicyScope>> scope(const Value& v, std::string_view path) const {
        auto t = text(v, path);
        if (!t) return std::nullopt;
        auto parsed = PolicyScope::from_str(t->value);
        if (auto* err = std::get_if<PolicyParseError>(&parsed)) fail(path, err->to_string(), v.location());
        return Located<PolicyScope>{std::get<PolicyScope>(std::move(parsed)), v.location()};
    }

    std::optional<RawNetworkPolicy> network(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawNetworkPolicy out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawNetworkPolicy")) {
            const std::string key = field_key(e, path);
            if (key == "allowlist")
                mark(seen, 0, key, e), out.allowlist = text_list(e.value, join(path, key));
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    std::optional<RawActiveHours> active_hours(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawActiveHours out;
        // The position of the active_hours mapping itself, kept beside those of its members.
        out.where = v.location();
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawActiveHours")) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "start")
                mark(seen, 0, key, e), out.start = text(e.value, p);
            else if (key == "end")
                mark(seen, 1, key, e), out.end = text(e.value, p);
            else if (key == "timezone")
                mark(seen, 2, key, e), out.timezone = text(e.value, p);
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    std::optional<RawSchedulePolicy> schedule(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawSchedulePolicy out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawSchedulePolicy")) {
            const std::string key = field_key(e, path);
            if (key == "active_hours")
                mark(seen, 0, key, e), out.active_hours = active_hours(e.value, join(path, key));
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    std::optional<RawBudgetPolicy> budget(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawBudgetPolicy out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawBudgetPolicy")) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "daily_limit_usd")
                mark(seen, 0, key, e), out.daily_limit_usd = number(e.value, p);
            else if (key == "monthly_limit_usd")
                mark(seen, 1, key, e), out.monthly_limit_usd = number(e.value, p);
            else if (key == "org_daily_limit_usd")
                mark(seen, 2, key, e), out.org_daily_limit_usd = number(e.value, p);
            else if (key == "org_monthly_limit_usd")
                mark(seen, 3, key, e), out.org_monthly_limit_usd = number(e.value, p);
            else if (key == "timezone")
                mark(seen, 4, key, e), out.timezone = text(e.value, p);
            else if (key == "action_on_exceed")
                mark(seen, 5, key, e), out.action_on_exceed = text(e.value, p);
            else if (key == "window")
                mark(seen, 6, key, e), out.window = text(e.value, p);
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    std::optional<RawDataPolicy> data(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawDataPolicy out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawDataPolicy")) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "sensitive_patterns")
                mark(seen, 0, key, e), out.sensitive_patterns = text_list(e.value, p);
            else if (key == "credential_action")
                mark(seen, 1, key, e), out.credential_action = text(e.value, p);
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    RawToolPolicy tool(const Value& v, const std::string& path) const {
        RawToolPolicy out;
        const Value::Mapping* map = required_section(&v, path, "struct RawToolPolicy");
        if (map == nullptr) return out;
        Members seen;
        for (const auto& e : *map) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "allow")
                mark(seen, 0, key, e), out.allow = boolean(e.value, p);
            else if (key == "limit_per_hour")
                mark(seen, 1, key, e), out.limit_per_hour = u32(e.value, p);
            else if (key == "requires_approval_if")
                mark(seen, 2, key, e), out.requires_approval_if = text(e.value, p);
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    // Tool names are open-ended, so there is no seen set: a repeated name replaces the earlier
    // entry without an error, and std::map orders the result by name rather than by text order. A
    // bad name is reported under the path "tools"; each tool's own keys use "tools.<name>".
    std::optional<std::map<std::string, RawToolPolicy>> tools(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        const Value::Mapping* map = v.as_mapping();
        if (map == nullptr) invalid_type(path, v, "a map");
        std::map<std::string, RawToolPolicy> out;
        for (const auto& e : *map) {
            const Value& key = e.key;
            if (!key.is_scalar() || (in_spec_ && key.kind() != Kind::String)) invalid_type(path, key, "a string");
            const std::string name = key.kind() == Kind::String ? *key.as_string() : key.raw();
            out.insert_or_assign(name, tool(e.value, join(path, name)));
        }
        return out;
    }

    std::optional<RawCapabilitySet> capabilities(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawCapabilitySet out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawCapabilitySet")) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "allow")
                mark(seen, 0, key, e), out.allow = text_list(e.value, p);
            else if (key == "deny")
                mark(seen, 1, key, e), out.deny = text_list(e.value, p);
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    std::optional<RawApprovalPolicy> approval(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawApprovalPolicy out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawApprovalPolicy")) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "timeout_seconds")
                mark(seen, 0, key, e), out.timeout_seconds = u32(e.value, p);
            else if (key == "escalation_role")
                mark(seen, 1, key, e), out.escalation_role = text(e.value, p);
            else
                unknown(out.unknown_keys, key, e);
        }
        return out;
    }

    // Keys other than the three named are ignored with no unknown_keys, but a repeated named key
    // still fails.
    std::optional<RawMetadata> metadata(const Value& v, const std::string& path) const {
        if (v.is_null()) return std::nullopt;
        RawMetadata out;
        Members seen;
        for (const auto& e : *optional_section(v, path, "struct RawMetadata")) {
            const std::string key = field_key(e, path);
            const std::string p = join(path, key);
            if (key == "name")
                mark(seen, 0, key, e), out.name = plain_text(e.value, p);
            else if (key == "version")
                mark(seen, 1, key, e), out.version = plain_text(e.value, p);
            else if (key == "description")
                mark(seen, 2, key, e), out.description = plain_text(e.value, p);
        }
        return out;
    }

    bool in_spec_;
};

// The first Failure ends the whole read and any partly built result is discarded; exceptions of
// other types pass through.
template <class F>
auto guarded(F&& read) -> ReadResult<decltype(read())> {
    try {
        return read();
    } catch (const Failure& f) {
        return f.error;
    }
}

}  // namespace

// Formatting goes through core::yaml::Error, so reader errors are written the same way as parse
// errors.
std::string ReaderError::to_string() const { return core::yaml::Error{message, where}.to_string(); }

// A parse error is returned before any reading; an empty or comments-only text gives nullopt,
// which the read functions accept.
ReadResult<std::optional<Value>> parse_text(std::string_view text) {
    core::yaml::ParseResult parsed = core::yaml::parse(text);
    if (parsed.error) return ReaderError{parsed.error->message, parsed.error->where};
    return std::move(parsed.document);
}

ReadResult<GovernancePolicyEnvelope> read_envelope(const std::optional<Value>& document) {
    // The envelope's own keys take the tolerant forms; its `spec` is read separately, with the
    // strict forms, by read_body_from_tree.
    return guarded([&] { return Reader(false).envelope(document ? &*document : nullptr); });
}

ReadResult<RawPolicyDocument> read_body(const std::optional<Value>& document) {
    // A nullopt document reaches body as nullptr and gives an empty RawPolicyDocument rather than
    // an error.
    return guarded([&] { return Reader(false).body(document ? &*document : nullptr); });
}

ReadResult<RawPolicyDocument> read_body_from_tree(const Value& spec) {
    // The only entry point that sets in_spec_, so strings must be YAML strings throughout the
    // spec.
    return guarded([&] { return Reader(true).body(&spec); });
}

ReadResult<GovernancePolicyEnvelope> read_envelope(std::string_view text) {
    auto parsed = parse_text(text);
    // Parse errors pass through unchanged.
    if (auto* err = std::get_if<ReaderError>(&parsed)) return *err;
    return read_envelope(std::get<0>(parsed));
}

ReadResult<RawPolicyDocument> read_body(std::string_view text) {
    auto parsed = parse_text(text);
    if (auto* err = std::get_if<ReaderError>(&parsed)) return *err;
    return read_body(std::get<0>(parsed));
}

}  // namespace vl::gateway::policy::raw
