/*
 * Derives an agent's two 16-byte identities from wire texts by cutting a SHA-256 digest to its
 * first 16 bytes. It also checks a wire id before use: the DID must have the did:key shape, and
 * the tenant ids must not contain "/". That ban keeps the joined key text from being ambiguous.
 */
#include "gateway/src/registry/convert.h"

#include <algorithm>

#include "platform/base58.h"
#include "platform/crypto.h"

namespace vl::gateway::registry {
namespace {

constexpr std::string_view kDidKeyPrefix = "did:key:";

// The checks run in order, and the first failure's message is returned. Passing needs only that
// the value after "z" decodes as base58 to a non-empty byte string; the decoded bytes themselves
// are not examined.
std::optional<std::string> validate_did_key(std::string_view did) {
    if (did.empty()) return "zezuz_id is empty";
    if (!did.starts_with(kDidKeyPrefix)) return "zezuz_id is not a did:key DID (missing \"did:key:\" prefix)";
    const std::string_view multibase = did.substr(kDidKeyPrefix.size());
    if (multibase.empty() || multibase.front() != 'z') {
        return "zezuz_id is not a valid did:key DID (expected base58btc \"z\" multibase prefix)";
    }
    // The text after the one-character "z" prefix. For "did:key:z" it is empty and is rejected
    // just below.
    const std::string_view value = multibase.substr(1);
    if (value.empty()) return "zezuz_id is not a valid did:key DID (empty multibase value)";
    const auto bytes = platform::base58_decode(value);
    if (!bytes) return "zezuz_id is not a valid did:key DID (multibase value is not valid base58btc)";
    if (bytes->empty()) return "zezuz_id is not a valid did:key DID (multibase value decodes to empty bytes)";
    return std::nullopt;
}

}  // namespace

ZezuzKey proto_zezuz_id_to_key(const WireZezuzId& id) {
    std::string joined;
    // Room for the three texts plus the two "/" separators.
    joined.reserve(id.org_id.size() + id.team_id.size() + id.zezuz_id.size() + 2);
    joined.append(id.org_id).append("/").append(id.team_id).append("/").append(id.zezuz_id);
    const auto digest = platform::sha256(std::string_view(joined));
    platform::Uuid key;
    // Only as many digest bytes as the key holds are copied; the rest of the 32-byte SHA-256
    // digest is dropped.
    std::copy_n(digest.begin(), key.bytes.size(), key.bytes.begin());
    return ZezuzKey(key);
}

core::ZezuzId zezuz_id_of_did(std::string_view did) {
    // Hashes the DID alone, so one DID under two teams gives the same agent id but two different
    // registry keys.
    const auto digest = platform::sha256(did);
    core::ZezuzId id;
    std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
    return id;
}

std::optional<std::string> validate_proto_zezuz_id(const WireZezuzId& id) {
    // The DID is checked first, so its message wins when several fields are invalid.
    if (auto error = validate_did_key(id.zezuz_id)) return error;
    // The key joins the three texts with "/": a "/" inside a tenant id would let two different
    // agents share one key.
    if (id.org_id.find('/') != std::string::npos) return "org_id is not a valid tenant id (contains \"/\")";
    if (id.team_id.find('/') != std::string::npos) return "team_id is not a valid tenant id (contains \"/\")";
    return std::nullopt;
}

}  // namespace vl::gateway::registry
