#include "gateway/src/registry/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/src/registry/store.h"
#include "platform/crypto.h"
#include "platform/uuid.h"

namespace vl::gateway::registry {
namespace {

/// Fills `out` from the kernel's random source; without randomness the process cannot issue
/// tokens that are safe to trust, so it stops.
void os_random_bytes(std::uint8_t* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t n = ::getrandom(out + filled, size - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string generate_credential_token() {
    platform::Uuid uuid;
    os_random_bytes(uuid.bytes.data(), uuid.bytes.size());
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid.to_string();
}

TokenValidation validate_token(const ZezuzRegistry& registry, const core::ZezuzId& id, std::string_view presented) {
    bool equal = false;
    bool stored_empty = true;
    // Compare under the record's read lock rather than copying the whole record.
    const bool found = registry.read_record(id, [&](const ZezuzRecord& r) {
        stored_empty = r.credential_token.empty();
        equal = platform::constant_time_equal(r.credential_token, presented);
    });
    if (!found) return {TokenValidation::NotFound{id}};
    // An empty token is no credential: an agent without one never authenticates.
    if (stored_empty || presented.empty() || !equal) return {TokenValidation::Mismatch{}};
    return {TokenValidation::Valid{}};
}

}  // namespace vl::gateway::registry
