// Feeds arbitrary bytes to the credential scanner and its redaction, and
// checks that every finding lies inside the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vl::security::CredentialScanner scanner =
        vl::security::CredentialScanner::with_config({{"corp-", "a-b:c"}, false});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = scanner.scan(text);
    std::uint64_t previous = 0;
    for (const auto& f : result.findings) {
        if (f.offset > f.end || f.end > size || f.offset < previous) std::abort();
        previous = f.offset;
    }
    const std::string redacted = result.redact(text);
    if (result.findings.empty() && redacted != text) std::abort();
    return 0;
}
