// The API-key file reader, the key text parser and the PHC parser on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/api_key.h"
#include "auth/phc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)vl::auth::ApiKey::parse(input);
    (void)vl::auth::parse_phc(input);
    auto entries = vl::auth::parse_key_file(input);
    if (entries) {
        for (const auto& entry : *entries) (void)vl::auth::parse_phc(entry.key_hash);
        auto store = vl::auth::ApiKeyStore::from_entries(std::move(entries).value());
        (void)store.unindexed();
    }
    return 0;
}
