#pragma once
// Argon2 hashes in PHC string form ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>") and their
// verification with libargon2.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vl::auth {

/// Upper bounds on the cost parameters accepted from a hash string. A hash above them is treated
/// like one that does not parse: verifying it would pin a worker for minutes or exhaust memory.
inline constexpr std::uint32_t kMaxArgon2MemoryKib = 4u * 1024 * 1024;  // 4 GiB
inline constexpr std::uint32_t kMaxArgon2Iterations = 1000;
inline constexpr std::uint32_t kMaxArgon2Lanes = 64;

/// The parameters named by one PHC string.
struct PhcParams {
    enum class Variant { Argon2d, Argon2i, Argon2id };
    Variant variant = Variant::Argon2id;
    std::uint32_t version = 0x10;  ///< 0x10 when the string has no "v=" field
    std::uint32_t memory_kib = 0;
    std::uint32_t iterations = 0;
    std::uint32_t lanes = 0;
};

/// Parses the structure of an Argon2 PHC string: variant, optional version (16 or 19), "m", "t"
/// and "p" in that order within the bounds above, then non-empty unpadded base64 salt and hash.
/// nullopt for anything else.
std::optional<PhcParams> parse_phc(std::string_view encoded);

/// True when `password` verifies against `encoded` under the parameters it names. False for a
/// string that does not parse and for any libargon2 failure. Blocks for the whole Argon2 run:
/// never call it on a runtime worker thread.
bool argon2_verify_phc(std::string_view encoded, std::string_view password);

}  // namespace vl::auth
