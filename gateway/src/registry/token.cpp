#include "gateway/src/registry/token.h"

#include "gateway/src/registry/store.h"
#include "platform/crypto.h"
#include "platform/uuid.h"

namespace vl::gateway::registry {
std::string generate_credential_token() { return platform::Uuid::v4().to_string(); }

TokenValidation validate_token(const ZezuzRegistry& registry, const ZezuzKey& id, std::string_view presented) {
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
