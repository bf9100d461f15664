// Feeds arbitrary bytes to the strict YAML reader and the configuration reader. Any input must
// end in a value or an error: no crash, no sanitizer report, no runaway expansion.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/config.h"
#include "core/strict_yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    vl::core::yaml::Limits limits;
    limits.max_alias_nodes = 10'000;
    const auto parsed = vl::core::yaml::parse(text, limits);
    if (parsed.ok() && parsed.document) {
        (void)parsed.document->node_count();
    } else if (!parsed.ok()) {
        (void)parsed.error->to_string();
    }

    auto result = vl::core::GatewayConfig::from_yaml_str(text);
    if (auto* config = std::get_if<vl::core::GatewayConfig>(&result)) {
        vl::core::GatewayConfig::expand_paths(*config, "/home/fuzz");
        (void)config->remote.listen_addr.to_string();
        if (config->storage.postgres.database_url) (void)vl::core::redact_url(*config->storage.postgres.database_url);
    } else {
        (void)std::get<vl::core::ConfigError>(result).to_string();
        (void)std::get<vl::core::ConfigError>(result).debug_string();
    }
    (void)vl::core::redact_url(text);
    return 0;
}
