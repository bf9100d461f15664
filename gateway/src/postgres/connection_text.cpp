#include "gateway/src/postgres/connection_text.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <libpq-fe.h>

#include "core/config.h"
#include "gateway/src/postgres/pg_exec.h"
#include "platform/hex.h"

namespace vl::gateway::postgres {

namespace {

constexpr std::string_view kHidden = "***";
constexpr std::string_view kUriPrefixes[] = {"postgresql://", "postgres://"};

struct ConninfoFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Conninfo = std::unique_ptr<PQconninfoOption, ConninfoFree>;

/// The length of the URI prefix libpq recognises at the very start of `text`, 0 for none.
std::size_t uri_prefix_length(std::string_view text) {
    for (std::string_view prefix : kUriPrefixes) {
        if (text.starts_with(prefix)) return prefix.size();
    }
    return 0;
}

/// The names of every connection keyword libpq knows; a fragment equal to one names a setting, not a value.
const std::vector<std::string>& connection_keywords() {
    static const std::vector<std::string> keywords = [] {
        std::vector<std::string> out;
        char* error = nullptr;
        Conninfo all(PQconninfoParse("", &error));
        PQfreemem(error);
        for (const PQconninfoOption* o = all.get(); o != nullptr && o->keyword != nullptr; ++o) {
            out.emplace_back(o->keyword);
        }
        return out;
    }();
    return keywords;
}

/// libpq's blanks in key=value text (isspace in the C locale).
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

/// The end of the key=value value starting at `at`, as libpq reads it: a quoted value up to its closing quote, an
/// unquoted one up to the next blank; a backslash takes the next character as it is in both.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '\'') {
        ++at;
        while (at < text.size() && text[at] != '\'') at += text[at] == '\\' && at + 1 < text.size() ? 2 : 1;
        return at < text.size() ? at + 1 : at;
    }
    while (at < text.size() && !is_blank(text[at])) at += text[at] == '\\' && at + 1 < text.size() ? 2 : 1;
    return at;
}

/// Key=value text with the value of every password keyword hidden; the values hidden, as written, go to `secrets`.
/// Only called on text libpq parsed, so every key has its "=".
std::string hide_conninfo_passwords(std::string_view text, std::vector<std::string>& secrets) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_blank(text[i])) {
            out += text[i++];
            continue;
        }
        const std::size_t key_start = i;
        while (i < text.size() && text[i] != '=' && !is_blank(text[i])) ++i;
        const std::string_view key = text.substr(key_start, i - key_start);
        std::size_t j = i;
        while (j < text.size() && is_blank(text[j])) ++j;
        if (j < text.size() && text[j] == '=') ++j;
        while (j < text.size() && is_blank(text[j])) ++j;
        out.append(text.substr(key_start, j - key_start));
        const std::size_t end = value_end(text, j);
        const std::string_view value = text.substr(j, end - j);
        if (core::is_password_keyword(key)) {
            out += kHidden;
            secrets.emplace_back(value);
        } else {
            out.append(value);
        }
        i = end;
    }
    return out;
}

/// A URL query key as libpq reads it: percent-decoded, nothing else special ('+' stays '+'). Nothing when an
/// escape is not two hex digits.
std::optional<std::string> decode_query_key(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key[i] != '%') {
            out += key[i];
            continue;
        }
        if (i + 2 >= key.size()) return std::nullopt;
        const int high = platform::hex_digit_value(key[i + 1]);
        const int low = platform::hex_digit_value(key[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

/// A URL query (libpq splits it on "&" only: "#" is part of a value) with the value of every parameter whose key,
/// percent-decoded, is a password keyword hidden; the values hidden, as written, go to `secrets`.
std::string hide_query_passwords(std::string_view query, std::vector<std::string>& secrets) {
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = query.find('&', pos);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view param = query.substr(pos, end - pos);
        const auto eq = param.find('=');
        const auto key = eq == std::string_view::npos ? std::nullopt : decode_query_key(param.substr(0, eq));
        if (key && core::is_password_keyword(*key)) {
            out.append(param.substr(0, eq + 1));
            out += kHidden;
            secrets.emplace_back(param.substr(eq + 1));
        } else {
            out.append(param);
        }
        if (end == query.size()) break;
        out += '&';
        pos = end + 1;
    }
    return out;
}

/// The ports of a URL's host list (after the user-info) are digits, or empty, as libpq splits them.
bool ports_are_numbers(std::string_view netloc) {
    std::size_t p = 0;
    for (;;) {
        if (p < netloc.size() && netloc[p] == '[') {
            const auto close = netloc.find(']', p);
            if (close == std::string_view::npos) return false;
            p = close + 1;
        } else {
            while (p < netloc.size() && netloc[p] != ':' && netloc[p] != '/' && netloc[p] != '?' && netloc[p] != ',') {
                ++p;
            }
        }
        if (p < netloc.size() && netloc[p] == ':') {
            ++p;
            while (p < netloc.size() && netloc[p] != '/' && netloc[p] != '?' && netloc[p] != ',') {
                if (netloc[p] < '0' || netloc[p] > '9') return false;
                ++p;
            }
        }
        if (p >= netloc.size() || netloc[p] != ',') return true;
        ++p;
    }
}

/// A URL libpq parsed, with its passwords hidden; nothing when its user-info is not what libpq reads (see the file
/// comment), in which case it is to be hidden whole.
std::optional<std::string> hide_url_passwords(std::string_view url, std::size_t prefix,
                                              std::vector<std::string>& secrets) {
    std::string out(url.substr(0, prefix));
    std::string_view rest = url.substr(prefix);
    // libpq's user-info ends at the first "@" met before any "/"; there must be no other "@".
    const auto stop = rest.find_first_of("@/");
    const bool has_userinfo = stop != std::string_view::npos && rest[stop] == '@';
    const std::size_t after = has_userinfo ? stop + 1 : 0;
    if (rest.find('@', after) != std::string_view::npos) return std::nullopt;
    if (has_userinfo) {
        const std::string_view userinfo = rest.substr(0, stop);
        // An "@" after a "?" and a "=" was written in a query ("db:5432?password=pa@ss", with no path before it):
        // libpq still reads what comes before it as user-info, and the rest of the value as the host. (A "?" alone
        // is a character of a password, "user:pa?ss@db".)
        const auto question = userinfo.find('?');
        if (question != std::string_view::npos && userinfo.find('=', question) != std::string_view::npos) {
            return std::nullopt;
        }
        const auto colon = userinfo.find(':');
        out.append(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            out += ':';
            out += kHidden;
            secrets.emplace_back(userinfo.substr(colon + 1));
        }
        out += '@';
        rest.remove_prefix(after);
    }
    if (!ports_are_numbers(rest)) return std::nullopt;
    const auto query = rest.find('?');
    if (query == std::string_view::npos) {
        out.append(rest);
        return out;
    }
    out.append(rest.substr(0, query + 1));
    out += hide_query_passwords(rest.substr(query + 1), secrets);
    return out;
}

/// Every double-quoted fragment of `message` that is neither a connection keyword nor one punctuation mark hidden.
std::string hide_quoted_fragments(std::string_view message) {
    std::string out;
    std::size_t pos = 0;
    while (pos < message.size()) {
        const auto open = message.find('"', pos);
        if (open == std::string_view::npos) {
            out.append(message.substr(pos));
            break;
        }
        out.append(message.substr(pos, open + 1 - pos));
        const auto close = message.find('"', open + 1);
        const std::string_view fragment =
            message.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
        const bool punctuation = fragment.size() == 1 && std::ispunct(static_cast<unsigned char>(fragment[0]));
        const auto& keywords = connection_keywords();
        const bool keyword = std::find(keywords.begin(), keywords.end(), fragment) != keywords.end();
        out += punctuation || keyword ? std::string(fragment) : std::string(kHidden);
        if (close == std::string_view::npos) break;
        out += '"';
        pos = close + 1;
    }
    return out;
}

}  // namespace

ConnectionText::ConnectionText(std::string_view setting) {
    const std::string text(setting);
    char* error = nullptr;
    Conninfo parsed(PQconninfoParse(text.c_str(), &error));
    const std::size_t prefix = uri_prefix_length(setting);
    if (parsed) {
        // The values libpq will use, decoded: the ones its messages could quote.
        for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
            if (o->val != nullptr && core::is_password_keyword(o->keyword)) secrets_.emplace_back(o->val);
        }
        if (prefix == 0) {
            shown_ = hide_conninfo_passwords(setting, secrets_);
        } else if (auto shown = hide_url_passwords(setting, prefix, secrets_)) {
            shown_ = std::move(*shown);
        } else {
            hidden_whole_ = true;
            // Split otherwise than written, any value libpq took may be a piece of a password (the host, the
            // port or the database name it found after an unencoded "@"); messages name some of them unquoted
            // ("port 5432"). Values shorter than this are left, or every letter of a message could go.
            constexpr std::size_t kShortestHidden = 3;
            for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
                if (o->val != nullptr && std::string_view(o->val).size() >= kShortestHidden) {
                    secrets_.emplace_back(o->val);
                }
            }
        }
    } else {
        hidden_whole_ = true;
    }
    if (hidden_whole_) shown_ = std::string(setting.substr(0, prefix)) + std::string(kHidden);
    std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
    // Longest first, so that a password holding another is hidden whole.
    std::sort(secrets_.begin(), secrets_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    if (!parsed) parse_error_ = scrub(error != nullptr ? trimmed(error) : std::string("out of memory"));
    PQfreemem(error);
}

std::string ConnectionText::scrub(std::string_view message) const {
    std::string out(message);
    for (const std::string& secret : secrets_) {
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + kHidden.size())) {
            out.replace(at, secret.size(), kHidden);
        }
    }
    return hidden_whole_ ? hide_quoted_fragments(out) : out;
}

}  // namespace vl::gateway::postgres
