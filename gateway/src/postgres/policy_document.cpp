/*
 * Maps policy bytes to the JSON text kept in the JSONB document column and back, so YAML that is
 * not JSON survives the round trip inside a raw_yaml wrapper.
 */
#include "gateway/src/postgres/policy_document.h"

#include <nlohmann/json.hpp>

#include "gateway/src/storage/utf8.h"

namespace vl::gateway::postgres {

std::optional<std::string> stored_policy_json(std::string_view bytes, std::string& error) {
    if (nlohmann::json::accept(bytes)) return std::string(bytes);
    if (auto bad = storage::utf8_error(bytes)) {
        error = *bad;
        return std::nullopt;
    }
    // dump escapes the UTF-8 text as a JSON string member, so the result is valid JSON.
    return nlohmann::json{{"raw_yaml", std::string(bytes)}}.dump();
}

std::optional<std::string> policy_bytes_from_stored(std::string_view json_text, std::string& error) {
    try {
        const auto value = nlohmann::json::parse(json_text);
        if (value.is_object()) {
            const auto raw = value.find("raw_yaml");
            if (raw != value.end() && raw->is_string()) return raw->get<std::string>();
        }
        // JSON stored as itself comes back as compact text, which may differ in spacing from the
        // bytes first given.
        return value.dump();
    } catch (const std::exception& e) {
        error = e.what();
        return std::nullopt;
    }
}

}  // namespace vl::gateway::postgres
