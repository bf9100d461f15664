/*
 * Reads the approval code's state and configuration files. It finds the base of the state
 * directory from HOME, reads a whole file as UTF-8 text while telling a missing file apart from
 * every other failure, and parses JSON strictly. Duplicate keys are caught by a parser callback
 * that keeps one key set for each open object.
 */
#include "gateway/src/approval/json_file.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/utf8.h"

namespace vl::gateway::approval {

namespace fs = std::filesystem;

fs::path state_home() {
    const char* home = std::getenv("HOME");
    // A HOME that is not valid UTF-8 is treated like an unset one, so every path built on it stays
    // valid text.
    if (home == nullptr || !platform::is_valid_utf8(home)) return fs::path(".");
    return fs::path(home);
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::variant<std::optional<std::string>, std::string> read_utf8_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is read right after the failed open so later calls cannot change it; only ENOENT
        // means "no file", so a denied open becomes an error text.
        const int err = errno;
        if (err == ENOENT) return std::optional<std::string>{};
        return os_error_text(std::error_code(err, std::generic_category()));
    }
    std::error_code ec;
    // A stream that opened does not prove a regular file; a directory is reported as
    // is_a_directory instead of being read. If the check itself fails, reading goes ahead.
    if (fs::is_directory(path, ec)) return os_error_text(std::make_error_code(std::errc::is_a_directory));
    std::ostringstream text;
    text << in.rdbuf();
    // bad() after the copy catches a read that failed partway through.
    if (in.bad()) return os_error_text(std::make_error_code(std::errc::io_error));
    std::string out = std::move(text).str();
    if (!platform::is_valid_utf8(out)) return std::string("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(out));
}

namespace {

struct DuplicateKey {
    std::string key;
};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the bracketed tag is noise.
std::string parser_message(const std::exception& e) {
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

std::variant<nlohmann::json, std::string> parse_json_strict(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    // Each object_start pushes an empty key set and object_end pops it, so keys are compared only
    // within their own object: {"a":1,"b":{"a":2}} passes, while {"a":1,"a":2} throws and yields
    // "duplicate key `a`".
    auto check = [&](int /*depth*/, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) {
            open_objects.emplace_back();
        } else if (event == E::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == E::key && !open_objects.empty()) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
        }
        // Returning true keeps every parsed value; the callback only checks keys, it never
        // filters.
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), check);
    } catch (const DuplicateKey& dup) {
        return "duplicate key `" + dup.key + "`";
    } catch (const nlohmann::json::exception& e) {
        return parser_message(e);
    }
}

}  // namespace vl::gateway::approval
