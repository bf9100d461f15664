// Placeholder resolution on arbitrary JSON: resolution never fails except on an unknown name or
// excessive nesting, and never changes its input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/src/secrets/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vl::gateway::secrets::InMemorySecretsStore* store = [] {
        auto* s = new vl::gateway::secrets::InMemorySecretsStore();
        (void)s->register_secret({"A", "alpha"});
        (void)s->register_secret({"TOKEN", "${A}"});
        (void)s->register_secret({"B_1", ""});
        return s;
    }();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto value = nlohmann::json::parse(input.begin(), input.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = nlohmann::json(std::string(input));
    const auto before = value;
    (void)vl::gateway::secrets::resolve_placeholders(value, *store);
    if (value != before) __builtin_trap();
    return 0;
}
