#pragma once
// Unpadded base64url (RFC 4648 section 5), as used by compact JWS.

#include <optional>
#include <string>
#include <string_view>

namespace vl::auth {

/// Decodes unpadded base64url. nullopt on padding, a character outside the alphabet, an
/// impossible length, or non-zero unused trailing bits (so each value has one encoding).
std::optional<std::string> base64url_decode(std::string_view text);

/// Encodes without padding.
std::string base64url_encode(std::string_view bytes);

}  // namespace vl::auth
