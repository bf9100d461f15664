// Any bytes → a validated document or a list of located errors; never a crash or hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/src/policy/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto result = vl::gateway::policy::PolicyValidator::from_yaml(text);
    if (auto* errors = std::get_if<std::vector<vl::gateway::policy::ValidationError>>(&result)) {
        if (errors->empty()) __builtin_trap();  // a refusal always names a problem
    }
    return 0;
}
