#pragma once
// Helpers shared by the audit tests: chained entries and file reading.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/audit.h"

namespace vl::testing {

inline core::AuditEntry chained_entry(std::uint64_t seq, const core::AuditHash& previous,
                                      std::string payload = "{\"n\":1}") {
    core::ZezuzId id;
    id.bytes[0] = 7;
    core::SessionId session{};
    session[0] = 9;
    return core::AuditEntry::make(seq, 1735732800000000000ULL + seq, core::AuditEventType::PolicyViolation, id, session,
                                  std::move(payload), previous);
}

// An entry as a producer submits it: the writer numbers and links it.
inline core::AuditEntry unchained_entry(std::string payload = "{\"n\":1}", std::uint8_t agent = 7) {
    core::ZezuzId id;
    id.bytes[0] = agent;
    core::SessionId session{};
    session[0] = 9;
    return core::AuditEntry::unchained(1735732800000000000ULL, core::AuditEventType::PolicyViolation, id, session,
                                       std::move(payload));
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> file_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::stringstream ss(read_file(p));
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

}  // namespace vl::testing
