/*
 * Parses one JSON document with a parse callback that refuses duplicate member names within an
 * object and nesting at kMaxJsonDepth or deeper, by throwing Refused. A stack holds one key set
 * per open object. Refused and the reader's own exceptions both become error results, the latter
 * scrubbed of input quotes.
 */
#include "auth/strict_json.h"

#include <set>
#include <vector>

namespace vl::auth {
namespace {

// Thrown from the callback to stop parsing; caught apart from json::exception so its message
// passes unscrubbed.
struct Refused {
    std::string message;
};

/// Keeps the position and the reader's own wording, drops "[json.exception...] " and the
/// "; last read: '...'" clause, which quotes the input.
std::string scrub_parse_message(std::string_view what) {
    // Drops the tag only when both the tag and "] " are present.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
        what.remove_prefix(close + 2);
    }
    if (auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
    return std::string(what);
}

}  // namespace

platform::Result<nlohmann::json, std::string> parse_strict_json(std::string_view text) {
    using nlohmann::json;
    // Arrays push no set, so object_end always pops the innermost object's set.
    std::vector<std::set<std::string>> keys;
    auto callback = [&keys](int depth, json::parse_event_t event, json& parsed) -> bool {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                if (depth >= kMaxJsonDepth) throw Refused{"nesting too deep"};
                if (event == json::parse_event_t::object_start) keys.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case json::parse_event_t::key:
                if (!keys.empty() && parsed.is_string()) {
                    const auto& name = parsed.get_ref<const std::string&>();
                    // A name repeated in a sibling or nested object gets a fresh set, so only
                    // same-object repeats are refused.
                    if (!keys.back().insert(name).second) throw Refused{"duplicate member `" + name + "`"};
                }
                break;
            default: break;
        }
        return true;
    };
    try {
        return json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    } catch (const Refused& refused) {
        return platform::Err(refused.message);
    } catch (const json::exception& e) {
        return platform::Err(scrub_parse_message(e.what()));
    }
}

}  // namespace vl::auth
