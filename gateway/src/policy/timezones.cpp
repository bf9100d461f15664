/*
 * Decides whether a string is an IANA time-zone name. The name must appear among the Zone and Link
 * names read once from the system tzdata.zi file, and it must also load through the date/tz
 * library. If the file cannot be opened, the set is empty and every name is rejected.
 */
#include "gateway/src/policy/timezones.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

#include <date/tz.h>

namespace vl::gateway::policy {

namespace {

constexpr const char* kTzdataZi = "/usr/share/zoneinfo/tzdata.zi";

/// "Z <name> ..." and "L <target> <name>" lines.
std::unordered_set<std::string> load_names() {
    std::unordered_set<std::string> names;
    std::ifstream in(kTzdataZi);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() < 3 || line[1] != ' ' || (line[0] != 'Z' && line[0] != 'L')) continue;
        std::istringstream fields(line.substr(2));
        std::string first;
        std::string second;
        fields >> first >> second;
        // A Z line names the zone in its first field, and an L line names the link in its second
        // field, after the target.
        if (line[0] == 'Z' && !first.empty()) names.insert(first);
        if (line[0] == 'L' && !second.empty()) names.insert(second);
    }
    return names;
}

const std::unordered_set<std::string>& names() {
    static const std::unordered_set<std::string> set = load_names();
    return set;
}

bool loadable(std::string_view name) {
    try {
        return date::locate_zone(name) != nullptr;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool is_iana_timezone(std::string_view name) {
    if (names().find(std::string(name)) == names().end()) return false;
    return loadable(name);
}

}  // namespace vl::gateway::policy
