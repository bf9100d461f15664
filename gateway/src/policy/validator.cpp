/*
 * Turns policy YAML text into a PolicyDocument or a list of errors. from_yaml parses the text and
 * reads either the `spec` of an envelope, keeping its metadata, or the whole tree as a bare
 * document, then hands the raw result to convert. convert runs one check per section against a
 * shared Checker, which collects errors and warnings in call order while each check still builds
 * its output. If any error was recorded, the output is dropped and only the errors are returned;
 * otherwise the document carries the warnings. A YAML or reader failure becomes a single
 * `(document)` error instead.
 */
#include "gateway/src/policy/validator.h"

#include <algorithm>
#include <cmath>

#include "gateway/src/policy/duration.h"
#include "gateway/src/policy/raw.h"
#include "gateway/src/policy/timezones.h"
#include "gateway/src/policy/unicode_text.h"

namespace vl::gateway::policy {

namespace {

using raw::Location;

constexpr std::string_view kRulesMessage =
    "unsupported rule-list policy schema (top-level 'rules:'); the gateway uses a section-based schema "
    "(network/schedule/budget/data/tools/capabilities) and refuses to load this document to avoid an "
    "allow-all fallback";
constexpr std::string_view kValidTopLevelKeys =
    "version, scope, network, schedule, budget, data, tools, capabilities, approval_timeout_secs, approval";
constexpr std::string_view kRequiredWithActiveHours = "required when active_hours is present";
constexpr std::string_view kHhmm = "must be in HH:MM 24-hour format";
constexpr std::string_view kGreaterThanZero = "must be greater than 0";
constexpr std::string_view kMaxMoneyText = "79228162514264337593543950335";

/// Collects errors and warnings in the order found.
class Checker {
public:
    std::vector<ValidationError> errors;
    std::vector<ValidationWarning> warnings;

    // A location the reader did not know is stored as absent rather than as an unknown value.
    void error(std::string path, std::string message, Location where) {
        std::optional<core::yaml::Location> location;
        if (where.known()) location = where;
        errors.push_back(ValidationError{std::move(path), std::move(message), std::nullopt, location});
    }

    /// Every key the section does not define, sorted for a stable report.
    void unknown_keys(const raw::UnknownKeys& keys, std::string_view section) {
        // Sorting makes the report independent of the map's iteration order; keys `zz` and `aa`
        // are reported `aa` first.
        for (const auto& key : sorted_keys(keys)) {
            error(std::string(section) + "." + key,
                  "unknown key '" + key + "' in the '" + std::string(section) +
                      "' policy section; a typo here would silently drop the intended restriction, so the "
                      "document is rejected rather than loaded fail-open",
                  keys.at(key).where);
        }
    }

    static std::vector<std::string> sorted_keys(const raw::UnknownKeys& keys) {
        std::vector<std::string> out;
        out.reserve(keys.size());
        for (const auto& [k, v] : keys) out.push_back(k);
        std::sort(out.begin(), out.end());
        return out;
    }
};

/// Sections an envelope holds beside its `spec`, where nothing reads them.
void check_beside_spec(Checker& c, const std::vector<raw::Located<std::string>>& sections) {
    for (const auto& section : sections) {
        const std::string& key = section.value;
        // A `rules` key gets the rule-list message here as well as at top level, so that schema is
        // named wherever it appears.
        if (key == "rules") {
            c.error(key, std::string(kRulesMessage), section.where);
        } else {
            c.error(key,
                    "policy section '" + key +
                        "' is written beside 'spec', where nothing reads it; the sections of an envelope belong "
                        "inside 'spec', so the document is rejected rather than loaded without it",
                    section.where);
        }
    }
}

void check_top_level(Checker& c, const raw::RawPolicyDocument& doc) {
    // Every unknown top-level key is an error. `rules` gets its own message because it marks a
    // different schema rather than a typo.
    for (const auto& key : Checker::sorted_keys(doc.unknown_keys)) {
        const Location where = doc.unknown_keys.at(key).where;
        if (key == "rules") {
            c.error("rules", std::string(kRulesMessage), where);
        } else {
            c.error(key, "unknown top-level key '" + key + "'; valid keys are: " + std::string(kValidTopLevelKeys),
                    where);
        }
    }
}

std::optional<NetworkPolicy> check_network(Checker& c, const std::optional<raw::RawNetworkPolicy>& net) {
    if (!net) return std::nullopt;
    c.unknown_keys(net->unknown_keys, "network");
    NetworkPolicy out;
    // With no allowlist key, the section still yields a NetworkPolicy with no entries.
    if (!net->allowlist) return out;
    for (std::size_t i = 0; i < net->allowlist->size(); ++i) {
        const auto& entry = (*net->allowlist)[i];
        if (trim_unicode_whitespace(entry.value).empty()) {
            c.error("network.allowlist[" + std::to_string(i) + "]", "allowlist entry must not be empty", entry.where);
        }
        out.allowlist.push_back(entry.value);
    }
    return out;
}

/// The first failing check of an active-hours window, in the fixed order.
std::optional<ActiveHours> check_active_hours(Checker& c, const raw::RawActiveHours& hours) {
    const std::string base = "schedule.active_hours";
    // Each check returns at once through a comma expression that records the error and yields
    // nullopt. Only the first problem of a window is reported, tested in the order start, end,
    // ordering, timezone.
    if (!hours.start) return c.error(base + ".start", std::string(kRequiredWithActiveHours), hours.where), std::nullopt;
    if (!is_valid_hhmm(hours.start->value))
        return c.error(base + ".start", std::string(kHhmm), hours.start->where), std::nullopt;
    if (!hours.end) return c.error(base + ".end", std::string(kRequiredWithActiveHours), hours.where), std::nullopt;
    if (!is_valid_hhmm(hours.end->value))
        return c.error(base + ".end", std::string(kHhmm), hours.end->where), std::nullopt;
    // Plain string comparison orders the times because is_valid_hhmm has fixed them to five
    // zero-padded characters. "09:00" < "17:30" passes, while equal or reversed times such as
    // "18:00" to "09:00" fail.
    if (!(hours.start->value < hours.end->value)) {
        return c.error(base, "start must be earlier than end", hours.where), std::nullopt;
    }
    if (!hours.timezone)
        return c.error(base + ".timezone", std::string(kRequiredWithActiveHours), hours.where), std::nullopt;
    if (!is_iana_timezone(hours.timezone->value)) {
        c.error(base + ".timezone", "must be a valid IANA timezone (e.g. America/New_York)", hours.timezone->where);
        return std::nullopt;
    }
    return ActiveHours{hours.start->value, hours.end->value, hours.timezone->value};
}

std::optional<SchedulePolicy> check_schedule(Checker& c, const std::optional<raw::RawSchedulePolicy>& sched) {
    if (!sched) return std::nullopt;
    c.unknown_keys(sched->unknown_keys, "schedule");
    SchedulePolicy out;
    if (sched->active_hours) {
        c.unknown_keys(sched->active_hours->unknown_keys, "schedule.active_hours");
        // A window that fails leaves active_hours empty, and its recorded error already makes
        // convert reject the document.
        out.active_hours = check_active_hours(c, *sched->active_hours);
    }
    return out;
}

/// A limit must be a positive amount the decimal money type can hold.
void check_limit(Checker& c, const std::optional<raw::Located<double>>& limit, std::string_view path) {
    if (!limit) return;
    const double v = limit->value;
    // NaN fails every comparison, so it is tested explicitly. NaN, zero, negatives and amounts
    // below kMinMoneyAmount all get the greater-than-zero message. Only amounts at or above
    // kMoneyAmountBound get the maximum message.
    if (std::isnan(v) || v <= 0.0 || v < kMinMoneyAmount) {
        c.error(std::string(path), std::string(kGreaterThanZero), limit->where);
    } else if (v >= kMoneyAmountBound) {
        c.error(std::string(path), "must be at most " + std::string(kMaxMoneyText), limit->where);
    }
}

void check_limit_pair(Checker& c, const std::optional<raw::Located<double>>& daily, std::string_view daily_path,
                      const std::optional<raw::Located<double>>& monthly, std::string_view monthly_path) {
    check_limit(c, daily, daily_path);
    check_limit(c, monthly, monthly_path);
    // This runs even when a limit failed on its own, so one value can produce two errors. Daily 10
    // with monthly 5 reports an error at the monthly path.
    if (daily && monthly && monthly->value < daily->value) {
        // Takes the text after the last dot: "budget.daily_limit_usd" gives "daily_limit_usd", so
        // the message reads "must be >= daily_limit_usd".
        const std::string_view daily_name = daily_path.substr(daily_path.rfind('.') + 1);
        c.error(std::string(monthly_path), "must be >= " + std::string(daily_name), monthly->where);
    }
}

std::optional<std::chrono::nanoseconds> check_window(Checker& c, const raw::Located<std::string>& window) {
    // This is the largest whole-second count a nanoseconds duration can hold; with a signed 64-bit
    // count it is 9223372036. Windows at or above it are refused, so the seconds-plus-nanoseconds
    // sum at the end stays representable.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000000000);
    auto parsed = parse_duration(window.value);
    // parse_duration yields either a ParsedDuration or an error text, and the error text is quoted
    // into the message.
    if (const auto* err = std::get_if<std::string>(&parsed)) {
        c.error("budget.window", "'" + window.value + "' is not a valid duration: " + *err, window.where);
        return std::nullopt;
    }
    const ParsedDuration d = std::get<ParsedDuration>(parsed);
    // A zero window such as '0s' parses but is rejected.
    if (d.is_zero()) {
        c.error("budget.window", "must be a positive duration (e.g. '5s', '30m', '1h')", window.where);
        return std::nullopt;
    }
    if (d.secs >= kMaxSecs) {
        c.error("budget.window", "'" + window.value + "' is not a valid duration: number is too large", window.where);
        return std::nullopt;
    }
    return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

std::optional<BudgetPolicy> check_budget(Checker& c, const std::optional<raw::RawBudgetPolicy>& budget) {
    if (!budget) return std::nullopt;
    c.unknown_keys(budget->unknown_keys, "budget");
    // Personal and organisation limits are paired separately; the monthly-versus-daily rule
    // applies only within each pair.
    check_limit_pair(c, budget->daily_limit_usd, "budget.daily_limit_usd", budget->monthly_limit_usd,
                     "budget.monthly_limit_usd");
    check_limit_pair(c, budget->org_daily_limit_usd, "budget.org_daily_limit_usd", budget->org_monthly_limit_usd,
                     "budget.org_monthly_limit_usd");
    BudgetPolicy out;
    auto value = [](const std::optional<raw::Located<double>>& v) {
        return v ? std::optional<double>(v->value) : std::nullopt;
    };
    out.daily_limit_usd = value(budget->daily_limit_usd);
    out.monthly_limit_usd = value(budget->monthly_limit_usd);
    out.org_daily_limit_usd = value(budget->org_daily_limit_usd);
    out.org_monthly_limit_usd = value(budget->org_monthly_limit_usd);
    // An unknown zone is recorded as an error but still copied, since any error rejects the
    // document as a whole.
    if (budget->timezone) {
        if (!is_iana_timezone(budget->timezone->value)) {
            c.error("budget.timezone", "'" + budget->timezone->value + "' is not a valid IANA timezone name",
                    budget->timezone->where);
        }
        out.timezone = budget->timezone->value;
    }
    // Matching is exact and case-sensitive. An unrecognised word records an error and leaves
    // action_on_exceed unset by this code.
    if (budget->action_on_exceed) {
        const std::string& word = budget->action_on_exceed->value;
        if (word == "deny")
            out.action_on_exceed = ExceedAction::Deny;
        else if (word == "suspend")
            out.action_on_exceed = ExceedAction::Suspend;
        else
            c.error("budget.action_on_exceed", "must be 'deny' or 'suspend', got '" + word + "'",
                    budget->action_on_exceed->where);
    }
    // A failed window check records its error and leaves window empty.
    if (budget->window) out.window = check_window(c, *budget->window);
    return out;
}

std::optional<DataPolicy> check_data(Checker& c, const std::optional<raw::RawDataPolicy>& data) {
    if (!data) return std::nullopt;
    c.unknown_keys(data->unknown_keys, "data");
    DataPolicy out;
    if (data->sensitive_patterns) {
        re2::RE2::Options options;
        // Turns off RE2's own logging of bad patterns; the error text reaches the report through
        // error() instead.
        options.set_log_errors(false);
        for (std::size_t i = 0; i < data->sensitive_patterns->size(); ++i) {
            const auto& pattern = (*data->sensitive_patterns)[i];
            // Each pattern is compiled and pushed to both lists even when it is invalid.
            // sensitive_patterns[i] and compiled_patterns[i] therefore stay aligned, and the index
            // in the error path matches the written list.
            auto compiled = std::make_shared<const re2::RE2>(pattern.value, options);
            if (!compiled->ok()) {
                c.error("data.sensitive_patterns[" + std::to_string(i) + "]", "invalid regex: " + compiled->error(),
                        pattern.where);
            }
            out.sensitive_patterns.push_back(pattern.value);
            out.compiled_patterns.push_back(std::move(compiled));
        }
    }
    if (data->credential_action) {
        const std::string& word = data->credential_action->value;
        // Exact, case-sensitive words. Any other word records an error and leaves
        // credential_action unset by this code.
        if (word == "block")
            out.credential_action = CredentialAction::Block;
        else if (word == "redact_only")
            out.credential_action = CredentialAction::RedactOnly;
        else if (word == "alert_only")
            out.credential_action = CredentialAction::AlertOnly;
        else if (word == "alert_and_redact")
            out.credential_action = CredentialAction::AlertAndRedact;
        else {
            c.error("data.credential_action",
                    "must be 'block', 'redact_only', 'alert_only', or 'alert_and_redact', got '" + word + "'",
                    data->credential_action->where);
        }
    }
    return out;
}

/// The first failing scan of the approval expression of the tools entry `entry`, or nullopt.
std::optional<std::string> expression_problem(std::string_view text, const CompiledExpression& compiled,
                                              std::string_view entry) {
    // Scanning stops at the first problem in this order: blank text, governance levels, unknown
    // variable, misplaced duration, then variables never set. The last scan needs the compiled
    // form and the tool name.
    if (trim_unicode_whitespace(text).empty()) return std::string("CEL expression must not be empty");
    if (auto level = validate_governance_levels(text)) return level;
    if (auto unknown = find_unknown_variable(text)) return unknown->to_string();
    if (auto misplaced = find_misplaced_duration(text)) return misplaced;
    return find_variable_never_set(compiled, entry);
}

std::map<std::string, ToolPolicy> check_tools(Checker& c,
                                              const std::optional<std::map<std::string, raw::RawToolPolicy>>& tools) {
    std::map<std::string, ToolPolicy> out;
    if (!tools) return out;
    for (const auto& [name, entry] : *tools) {
        c.unknown_keys(entry.unknown_keys, "tools." + name);
        ToolPolicy tool;
        // allow is false unless the key is present and true.
        tool.allow = entry.allow && entry.allow->value;
        if (entry.limit_per_hour) tool.limit_per_hour = entry.limit_per_hour->value;
        if (entry.requires_approval_if) {
            const std::string& text = entry.requires_approval_if->value;
            // The expression is compiled before checking because the last scan in
            // expression_problem reads the compiled form.
            auto compiled = CompiledExpression::compile(text);
            if (auto problem = expression_problem(text, compiled, name)) {
                c.error("tools." + name + ".requires_approval_if", std::move(*problem),
                        entry.requires_approval_if->where);
            }
            tool.requires_approval_if = text;
            tool.approval_condition = std::move(compiled);
        }
        out.emplace(name, std::move(tool));
    }
    return out;
}

bool is_unenforced(const core::Capability& cap) {
    // These three capability kinds have no enforcement. Declaring one yields a warning, not an
    // error.
    return cap.kind == core::CapabilityKind::NetworkInbound || cap.kind == core::CapabilityKind::Model ||
           cap.kind == core::CapabilityKind::ZezuzSpawn;
}

void read_capability_list(Checker& c, const std::optional<raw::TextList>& list, std::string_view name,
                          std::set<core::Capability>& into) {
    if (!list) return;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& entry = (*list)[i];
        const std::string path = "capabilities." + std::string(name) + "[" + std::to_string(i) + "]";
        // A parse failure records an error and skips the entry, so the entry never enters the set.
        // The index in the path is the entry's position in the written list.
        auto parsed = core::parse_capability(entry.value);
        if (const auto* err = std::get_if<core::CapabilityParseError>(&parsed)) {
            c.error(path, err->message, entry.where);
            continue;
        }
        const core::Capability& cap = std::get<core::Capability>(parsed);
        if (is_unenforced(cap)) {
            c.warnings.push_back(ValidationWarning{
                path, "Capability '" + core::to_string(cap) +
                          "' is declared but NOT enforced — no governance action maps to it yet, so this "
                          "allow/deny is currently inert and provides no protection"});
        }
        // Because the target is a set, duplicate entries collapse into one.
        into.insert(cap);
    }
}

std::optional<core::CapabilitySet> check_capabilities(Checker& c, const std::optional<raw::RawCapabilitySet>& caps) {
    if (!caps) return std::nullopt;
    c.unknown_keys(caps->unknown_keys, "capabilities");
    core::CapabilitySet out;
    read_capability_list(c, caps->allow, "allow", out.allow);
    read_capability_list(c, caps->deny, "deny", out.deny);
    // allow_declared follows the parsed contents. An `allow` list that is empty, or whose every
    // entry failed, counts as undeclared.
    out.allow_declared = !out.allow.empty();
    return out;
}

std::optional<ApprovalPolicy> check_approval(Checker& c, const std::optional<raw::RawApprovalPolicy>& approval) {
    if (!approval) return std::nullopt;
    c.unknown_keys(approval->unknown_keys, "approval");
    ApprovalPolicy out;
    if (approval->timeout_seconds) out.timeout_seconds = approval->timeout_seconds->value;
    if (approval->escalation_role) out.escalation_role = approval->escalation_role->value;
    return out;
}

/// `beside_spec`: the sections an envelope holds beside its `spec` (none for a bare document).
ValidationResult convert(const raw::RawPolicyDocument& doc, std::optional<DocumentMetadata> metadata,
                         const std::vector<raw::Located<std::string>>& beside_spec = {}) {
    Checker c;
    PolicyDocument out;
    // The checks run in this fixed order, which is also the order of errors in the result.
    check_beside_spec(c, beside_spec);
    check_top_level(c, doc);
    out.network = check_network(c, doc.network);
    out.schedule = check_schedule(c, doc.schedule);
    out.budget = check_budget(c, doc.budget);
    out.data = check_data(c, doc.data);
    out.tools = check_tools(c, doc.tools);
    out.capabilities = check_capabilities(c, doc.capabilities);
    out.approval = check_approval(c, doc.approval);
    if (doc.approval_timeout_secs) {
        // Zero is the only value rejected here.
        if (doc.approval_timeout_secs->value == 0) {
            c.error("approval_timeout_secs", std::string(kGreaterThanZero), doc.approval_timeout_secs->where);
        }
        out.approval_timeout_secs = doc.approval_timeout_secs->value;
    }
    // Any error drops the partly built document, its warnings included.
    if (!c.errors.empty()) return std::move(c.errors);
    // version and scope are copied only into a document that passed, and they are not checked in
    // this file.
    if (doc.version) out.version = doc.version->value;
    if (doc.scope) out.scope = doc.scope->value;
    out.metadata = std::move(metadata);
    out.warnings = std::move(c.warnings);
    return out;
}

std::vector<ValidationError> document_error(const raw::ReaderError& err) {
    ValidationError e;
    e.path = "(document)";
    e.message = "YAML parse error: " + err.to_string();
    // The line number and location are set only when the reader knew where the error was.
    if (err.where.known()) {
        e.line = static_cast<std::uint32_t>(err.where.line);
        e.location = err.where;
    }
    return {std::move(e)};
}

}  // namespace

bool is_valid_hhmm(std::string_view text) {
    auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
    // The text must be exactly five characters with a colon at index 2, so "7:30" and "07:3" fail
    // on length.
    if (text.size() != 5 || text[2] != ':') return false;
    if (!digit(text[0]) || !digit(text[1]) || !digit(text[3]) || !digit(text[4])) return false;
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    // "23:59" passes, while "24:00" and "12:60" fail the range check.
    return hours <= 23 && minutes <= 59;
}

ValidationResult PolicyValidator::from_yaml(std::string_view text) {
    auto parsed = raw::parse_text(text);
    if (const auto* err = std::get_if<raw::ReaderError>(&parsed)) return document_error(*err);
    const auto& tree = std::get<0>(parsed);

    auto envelope = raw::read_envelope(tree);
    // Only an envelope that has a `spec` takes this branch. An envelope without one, or any other
    // tree, is read as a bare document below.
    if (auto* env = std::get_if<raw::GovernancePolicyEnvelope>(&envelope); env && env->spec) {
        auto body = raw::read_body_from_tree(*env->spec);
        if (const auto* err = std::get_if<raw::ReaderError>(&body)) return document_error(*err);
        std::optional<DocumentMetadata> metadata;
        if (env->metadata)
            metadata = DocumentMetadata{env->metadata->name, env->metadata->version, env->metadata->description};
        // The sections written beside spec are passed on, so convert reports each of them as an
        // error.
        return convert(std::get<raw::RawPolicyDocument>(body), std::move(metadata), env->sections_beside_spec);
    }
    auto body = raw::read_body(tree);
    if (const auto* err = std::get_if<raw::ReaderError>(&body)) return document_error(*err);
    // A bare document has no metadata and nothing beside spec.
    return convert(std::get<raw::RawPolicyDocument>(body), std::nullopt);
}

}  // namespace vl::gateway::policy
