// JSON text of the saved budget state.

#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/src/budget/persistence.h"
#include "gateway/src/policy/timezones.h"
#include "platform/time_format.h"

namespace vl::gateway::budget {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

/// A shape error found while reading; its text becomes the JSON error detail.
struct FormatError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Assumes v is below 100, which holds for the months and days it is given: 7 gives "07" and 31
// gives "31".
std::string two_digits(unsigned v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); }

// Pads the year's magnitude to at least four digits and puts any minus sign before the padding, so
// year 5 gives "0005" and year -5 gives "-0005".
std::string format_date(const date::year_month_day& d) {
    const int y = static_cast<int>(d.year());
    std::string year = std::to_string(y < 0 ? -y : y);
    while (year.size() < 4) year.insert(year.begin(), '0');
    if (y < 0) year.insert(year.begin(), '-');
    return year + "-" + two_digits(static_cast<unsigned>(d.month())) + "-" + two_digits(static_cast<unsigned>(d.day()));
}

/// "YYYY-MM-DD", a real calendar date.
std::optional<date::year_month_day> parse_date(std::string_view text) {
    // Fixed positions make the length and dash checks enough for shape: "2024-3-01" has nine
    // characters and fails here, while a non-digit anywhere else fails in digits().
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Reads count characters starting at from as an unsigned decimal and fails on any non-digit;
    // at most four digits are read, so value cannot overflow an int.
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto y = digits(0, 4);
    auto m = digits(5, 2);
    auto d = digits(8, 2);
    if (!y || !m || !d) return std::nullopt;
    date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*m)},
                             date::day{static_cast<unsigned>(*d)}};
    // ok() rejects months outside 1 to 12 and days past the month's end, so "2023-02-29" and
    // "2024-13-01" both fail while "2024-02-29" passes.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

/// RFC 3339 in UTC with the fewest of 0, 3, 6 or 9 fraction digits that keep the instant exact.
std::string format_instant(TimePoint t) {
    // Only the sub-second part decides the precision. Half a second past a whole second gives ns
    // 500000000, which divides by 1000000, so three digits are written (".500"); 1.000123 s gives
    // ns 123000 and six digits.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
    int digits = 9;
    if (ns == 0) {
        digits = 0;
    } else if (ns % 1000000 == 0) {
        digits = 3;
    } else if (ns % 1000 == 0) {
        digits = 6;
    }
    return platform::format_rfc3339(t, digits);
}

// Optional members are left out when absent rather than written as null; the reader accepts
// either, so a state reads back unchanged.
ordered_json state_to_json(const BudgetState& s) {
    ordered_json out = ordered_json::object();
    out["spent_usd"] = s.spent_usd.to_string();
    out["date"] = format_date(s.date);
    out["month"] = s.month;
    if (s.monthly_spent_usd) out["monthly_spent_usd"] = s.monthly_spent_usd->to_string();
    if (s.last_reset_at) out["last_reset_at"] = format_instant(*s.last_reset_at);
    return out;
}

std::string type_name(const json& v) { return v.type_name(); }

// Only a missing key throws here; a present null is returned and then fails the caller's type
// check.
const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw FormatError(std::string("missing field `") + key + "`");
    return *it;
}

/// Absent members and null both read as absent.
const json* optional_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const json& expect_object(const json& v, const char* what) {
    if (!v.is_object()) throw FormatError("invalid type: " + type_name(v) + ", expected " + what);
    return v;
}

std::string expect_string(const json& v, const char* key) {
    if (!v.is_string())
        throw FormatError(std::string("invalid type: ") + type_name(v) + ", expected a string for `" + key + "`");
    return v.get<std::string>();
}

// The amount is carried as a JSON string, not a number, and Decimal::parse decides which texts it
// accepts; a JSON number in this place fails in expect_string.
Decimal expect_decimal(const json& v, const char* key) {
    const std::string text = expect_string(v, key);
    auto value = Decimal::parse(text);
    if (!value) throw FormatError(std::string("invalid decimal for `") + key + "`: \"" + text + "\"");
    return *value;
}

BudgetState state_from_json(const json& v) {
    expect_object(v, "a budget state object");
    BudgetState s;
    s.spent_usd = expect_decimal(required(v, "spent_usd"), "spent_usd");
    const std::string date_text = expect_string(required(v, "date"), "date");
    auto day = parse_date(date_text);
    if (!day) throw FormatError("invalid date for `date`: \"" + date_text + "\"");
    s.date = *day;
    const json& month = required(v, "month");
    // is_number_unsigned is false for negative integers and for numbers with a fraction or
    // exponent, so -1 and 3.0 are refused; the upper bound stops the cast to 32 bits from
    // truncating, so 4294967296 is refused too.
    if (!month.is_number_unsigned() || month.get<std::uint64_t>() > UINT32_MAX)
        throw FormatError("invalid value for `month`: expected an unsigned 32-bit integer");
    s.month = static_cast<std::uint32_t>(month.get<std::uint64_t>());
    if (const json* monthly = optional_member(v, "monthly_spent_usd"))
        s.monthly_spent_usd = expect_decimal(*monthly, "monthly_spent_usd");
    if (const json* reset = optional_member(v, "last_reset_at")) {
        const std::string text = expect_string(*reset, "last_reset_at");
        auto instant = platform::parse_rfc3339(text);
        if (!instant) throw FormatError("invalid timestamp for `last_reset_at`: \"" + text + "\"");
        s.last_reset_at = *instant;
    }
    return s;
}

// Reads the members in a fixed order and stops at the first shape error, which budget_from_json
// turns into a JSON error, so no partly read budget is ever returned.
PersistedBudget budget_from_tree(const json& root) {
    expect_object(root, "a budget object");
    PersistedBudget out;
    const json& entries = required(root, "per_zezuz");
    if (!entries.is_array())
        throw FormatError("invalid type: " + type_name(entries) + ", expected an array for `per_zezuz`");
    // Entries are appended as they are found, so repeated zezuz_id_hex values are all kept.
    for (const json& entry : entries) {
        expect_object(entry, "a zezuz entry object");
        PersistedZezuzEntry e;
        e.zezuz_id_hex = expect_string(required(entry, "zezuz_id_hex"), "zezuz_id_hex");
        e.state = state_from_json(required(entry, "state"));
        out.per_zezuz.push_back(std::move(e));
    }
    // All optional: files written before organisation records were kept have no `org_budgets`, and those written
    // before teams were kept within their organisation have `team_budgets` (by bare team id) in place of
    // `org_team_budgets`.
    const auto read_scopes = [&root](const char* key, std::map<std::string, BudgetState>& into) {
        auto it = root.find(key);
        if (it == root.end()) return;
        expect_object(*it, (std::string("an object for `") + key + "`").c_str());
        // Member names are already unique because parse_strict refuses repeats, so emplace never
        // meets the same key twice.
        for (const auto& [id, record] : it->items()) into.emplace(id, state_from_json(record));
    };
    // Bare-id team records go into their own map and never into team_budgets; a file may carry
    // both keys, and each is read.
    read_scopes("team_budgets", out.unattributed_team_budgets);
    if (auto it = root.find("org_team_budgets"); it != root.end()) {
        if (!it->is_array())
            throw FormatError("invalid type: " + type_name(*it) + ", expected an array for `org_team_budgets`");
        for (const json& entry : *it) {
            expect_object(entry, "a team entry object");
            TeamKey team;
            // An absent or null org_id gives a team with no organisation, a key distinct from any
            // team with the same id inside an organisation.
            if (const json* org = optional_member(entry, "org_id")) team.org_id = expect_string(*org, "org_id");
            team.team_id = expect_string(required(entry, "team_id"), "team_id");
            // insert_or_assign lets a later entry for the same organisation and team id replace an
            // earlier one, since the array has no uniqueness check of its own.
            out.team_budgets.insert_or_assign(std::move(team), state_from_json(required(entry, "state")));
        }
    }
    read_scopes("org_budgets", out.org_budgets);
    out.global = state_from_json(required(root, "global"));
    // Without this member the "UTC" default of PersistedBudget stays; a name that is present must
    // be a known IANA zone, or the whole load fails.
    if (auto it = root.find("timezone"); it != root.end()) {
        out.timezone = expect_string(*it, "timezone");
        if (!policy::is_iana_timezone(out.timezone)) throw FormatError("unknown time zone: \"" + out.timezone + "\"");
    }
    return out;
}

/// Parses with a refusal of repeated member names, which the DOM parser would silently merge.
json parse_strict(std::string_view text) {
    std::vector<std::set<std::string>> seen;
    // seen holds one set of member names for each open object, innermost last, so the same name in
    // sibling or nested objects is allowed; arrays push nothing. Returning true keeps every parsed
    // value, and the FormatError thrown on a repeat leaves json::parse and is caught by
    // budget_from_json.
    auto callback = [&seen](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: seen.emplace_back(); break;
            case json::parse_event_t::object_end:
                if (!seen.empty()) seen.pop_back();
                break;
            case json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (!seen.empty() && !seen.back().insert(key).second)
                    throw FormatError("duplicate field `" + key + "`");
                break;
            }
            default: break;
        }
        return true;
    };
    return json::parse(text.begin(), text.end(), callback);
}

}  // namespace

// ordered_json keeps insertion order, so members are written in the order they are set below;
// team_budgets and org_budgets are std::maps and come out sorted, with teams that have no
// organisation first.
std::string budget_to_json(const PersistedBudget& state) {
    ordered_json root = ordered_json::object();
    ordered_json entries = ordered_json::array();
    for (const auto& e : state.per_zezuz) {
        ordered_json entry = ordered_json::object();
        entry["zezuz_id_hex"] = e.zezuz_id_hex;
        entry["state"] = state_to_json(e.state);
        entries.push_back(std::move(entry));
    }
    root["per_zezuz"] = std::move(entries);
    // Teams as a list of entries naming their organisation (none for a team without one). The bare-id object
    // `team_budgets` of earlier builds is not written: an earlier build reads its absence as no team records.
    ordered_json teams = ordered_json::array();
    for (const auto& [team, record] : state.team_budgets) {
        ordered_json entry = ordered_json::object();
        if (team.org_id) entry["org_id"] = *team.org_id;
        entry["team_id"] = team.team_id;
        entry["state"] = state_to_json(record);
        teams.push_back(std::move(entry));
    }
    root["org_team_budgets"] = std::move(teams);
    ordered_json orgs = ordered_json::object();
    for (const auto& [id, record] : state.org_budgets) orgs[id] = state_to_json(record);
    root["org_budgets"] = std::move(orgs);
    root["global"] = state_to_json(state.global);
    root["timezone"] = state.timezone;
    // Team and org ids are outside text; replace invalid UTF-8 rather than fail the whole save.
    return root.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Both the shape errors raised here and the library's own parse and type errors become a JSON-kind
// PersistenceError carrying the exception text; no other exception is caught.
LoadResult budget_from_json(std::string_view text) {
    try {
        return budget_from_tree(parse_strict(text));
    } catch (const FormatError& e) {
        return PersistenceError::json(e.what());
    } catch (const json::exception& e) {
        return PersistenceError::json(e.what());
    }
}

}  // namespace vl::gateway::budget
