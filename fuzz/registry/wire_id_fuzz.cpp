#include "gateway/src/registry/convert.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

// Splits the input into org, team and DID at the first two NUL bytes; validation answers with a
// message or accepts, and an accepted id never carries "/" in its tenant parts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    vl::gateway::registry::WireZezuzId id;
    auto take = [&rest]() {
        const auto cut = rest.find('\0');
        std::string_view part = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        return std::string(part);
    };
    id.org_id = take();
    id.team_id = take();
    id.zezuz_id = std::string(rest);
    const auto error = vl::gateway::registry::validate_proto_zezuz_id(id);
    if (!error && (id.org_id.find('/') != std::string::npos || id.team_id.find('/') != std::string::npos)) {
        std::abort();
    }
    (void)vl::gateway::registry::proto_zezuz_id_to_key(id);
    return 0;
}
