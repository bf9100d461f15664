#include "gateway/src/engine/rules.h"

#include <date/tz.h>

#include <boost/url/authority_view.hpp>
#include <boost/url/grammar/alnum_chars.hpp>
#include <boost/url/grammar/alpha_chars.hpp>

#include "core/egress.h"
#include "gateway/src/policy/timezones.h"

namespace vl::gateway::engine {

const date::time_zone* resolve_iana_zone(std::string_view name) {
    if (!policy::is_iana_timezone(name)) return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::string local_clock_text(const date::time_zone& zone, std::chrono::system_clock::time_point now) {
    const auto utc = std::chrono::time_point_cast<std::chrono::seconds>(now);
    const auto info = zone.get_info(utc);
    const auto local = utc + info.offset;
    const auto day = std::chrono::floor<std::chrono::days>(local);
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local - day).count();
    const int h = static_cast<int>(minutes / 60);
    const int m = static_cast<int>(minutes % 60);
    std::string out(5, '0');
    out[0] = static_cast<char>('0' + h / 10);
    out[1] = static_cast<char>('0' + h % 10);
    out[2] = ':';
    out[3] = static_cast<char>('0' + m / 10);
    out[4] = static_cast<char>('0' + m % 10);
    return out;
}

std::optional<std::string> active_hours_denial(const policy::ActiveHours& hours, const date::time_zone* zone,
                                               std::chrono::system_clock::time_point now) {
    if (zone == nullptr) return std::string(kInvalidScheduleTimezone) + hours.timezone;
    const std::string clock = local_clock_text(*zone, now);
    if (clock < hours.start || clock >= hours.end) return std::string(kOutsideActiveHours);
    return std::nullopt;
}

std::optional<RuleDenial> check_active_hours(std::span<const policy::PolicyDocument* const> documents,
                                             std::chrono::system_clock::time_point now) {
    for (const auto* doc : documents) {
        if (!doc->schedule || !doc->schedule->active_hours) continue;
        const auto& hours = *doc->schedule->active_hours;
        if (auto reason = active_hours_denial(hours, resolve_iana_zone(hours.timezone), now)) {
            return RuleDenial{std::move(*reason), doc->scope};
        }
    }
    return std::nullopt;
}

namespace {

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view text) {
    if (text.empty() || !boost::urls::grammar::alpha_chars(text.front())) return false;
    for (const char c : text.substr(1)) {
        if (!boost::urls::grammar::alnum_chars(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
    // Only the authority decides the host: the path, query and fragment are the server's business, and a character
    // the RFC forbids there (a space, "{", raw UTF-8, a bad "%" escape) changes nothing about where the call goes.
    const auto separator = url.find("://");
    if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) return std::nullopt;
    auto authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The authority itself parses strictly and whole: user information, then the host, then at most one port of
    // ASCII digits. ":-1", ":8443:443", a second "@" or a raw space leave no host.
    auto parsed = boost::urls::parse_authority(authority);
    if (!parsed) return std::nullopt;
    std::string host = parsed->host();
    if (host.empty()) return std::nullopt;
    const auto type = parsed->host_type();
    if (type == boost::urls::host_type::ipv6 || type == boost::urls::host_type::ipvfuture) return host;
    // Percent-decoding can produce characters no resolver accepts in a name ("%2F", "%40", "%00");
    // such a host would match an allow-list suffix it does not really have, so it has none.
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        const bool name_char = boost::urls::grammar::alnum_chars(c) || c == '-' || c == '.' || c == '_' || byte >= 0x80;
        if (!name_char) return std::nullopt;
    }
    return host;
}

bool host_allowed_by_network_policy(std::string_view url, std::span<const std::string> allowlist) {
    if (allowlist.empty()) return false;
    const auto host = url_host(url);
    if (!host) return false;
    return core::is_host_allowed_by_egress_allowlist(*host, allowlist);
}

std::optional<std::string_view> check_capabilities(const core::CapabilitySet& set,
                                                   const core::GovernanceAction& action) {
    const auto cap = core::action_to_capability(action);
    if (!cap) return std::nullopt;
    if (set.deny.contains(*cap)) return kCapabilityDenied;
    // Denying writes denies deletes; nothing else implies another capability.
    if (cap->kind == core::CapabilityKind::FileDelete && set.deny.contains(core::Capability::file_write())) {
        return kCapabilityDenied;
    }
    if ((set.allow_declared || !set.allow.empty()) && !set.allow.contains(*cap)) return kCapabilityNotAllowed;
    return std::nullopt;
}

const policy::ToolPolicy* matching_tool_entry(const policy::PolicyDocument& document, std::string_view tool_name) {
    if (document.tools.empty()) return nullptr;
    if (auto it = document.tools.find(std::string(tool_name)); it != document.tools.end()) return &it->second;
    if (auto it = document.tools.find("*"); it != document.tools.end()) return &it->second;
    return nullptr;
}

bool approval_condition_holds(const policy::ToolPolicy& entry, const core::GovernanceAction& action,
                              std::optional<policy::GovernanceLevel> level, const policy::PolicyContext* context) {
    if (!entry.requires_approval_if || entry.requires_approval_if->empty()) return false;
    // Compiled when the document loaded; the text is never parsed here.
    if (entry.approval_condition) return entry.approval_condition->evaluate(action, level, context);
    return policy::evaluate_condition(*entry.requires_approval_if, action, level, context);
}

bool network_rule_passes(const policy::PolicyDocument& document, const core::GovernanceAction& action) {
    const auto* call = std::get_if<core::NetworkCall>(&action);
    if (call == nullptr || !document.network) return true;
    return host_allowed_by_network_policy(call->url, document.network->allowlist);
}

}  // namespace vl::gateway::engine
