#pragma once
// How policy document bytes are held in the JSONB `document` column: a JSON document as itself,
// any other UTF-8 text (the policy YAML) as {"raw_yaml": text}.

#include <optional>
#include <string>
#include <string_view>

namespace vl::gateway::postgres {

/// The JSON text to store for the bytes; nullopt with `error` set (the UTF-8 decoder's reason)
/// when the bytes are neither JSON nor UTF-8.
std::optional<std::string> stored_policy_json(std::string_view bytes, std::string& error);

/// The document bytes for a stored JSON text: the "raw_yaml" string member of an object that has
/// one, else the compact JSON text. nullopt with `error` set when the text is not JSON.
std::optional<std::string> policy_bytes_from_stored(std::string_view json_text, std::string& error);

}  // namespace vl::gateway::postgres
