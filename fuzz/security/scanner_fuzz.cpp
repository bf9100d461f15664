// Feeds arbitrary bytes to the credential scanner and its redaction, and
// checks that every finding is a non-empty span inside the input, and that a
// vendor key prefix was only reported as the start of a key-sized token (after
// no letter or digit but that of a JSON or percent escape).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "security/scanner.h"

namespace {

bool vendor_prefix(vl::security::CredentialKind kind) {
    using K = vl::security::CredentialKind;
    switch (kind) {
        case K::AnthropicKey:
        case K::OpenAiKey:
        case K::AwsAccessKey:
        case K::GitHubPat:
        case K::GitHubAppToken:
        case K::GitHubOAuthToken:
        case K::GitHubUserToken:
        case K::GitHubRefreshToken:
        case K::SlackBotToken:
        case K::SlackUserToken:
        case K::SlackOAuthToken:
        case K::SlackAppToken:
        case K::SlackRefreshToken: return true;
        default: return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vl::security::CredentialScanner scanner =
        vl::security::CredentialScanner::with_config({{"corp-", "a-b:c"}, false});
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = scanner.scan(text);
    std::uint64_t previous = 0;
    for (const auto& f : result.findings) {
        if (f.offset >= f.end || f.end > size || f.offset < previous) std::abort();
        if (vendor_prefix(f.kind)) {
            if (f.end - f.offset < 20) std::abort();
            const auto before = f.offset == 0 ? ' ' : static_cast<unsigned char>(text[f.offset - 1]);
            const bool json_escape = f.offset >= 2 && text[f.offset - 2] == '\\';
            const bool percent_escape = f.offset >= 3 && text[f.offset - 3] == '%' &&
                                        std::isxdigit(static_cast<unsigned char>(text[f.offset - 2])) &&
                                        std::isxdigit(before);
            if (std::isalnum(before) && !json_escape && !percent_escape) std::abort();
        }
        previous = f.offset;
    }
    const std::string redacted = result.redact(text);
    if (result.findings.empty() && redacted != text) std::abort();
    return 0;
}
