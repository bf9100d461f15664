// Compact JWS verification on arbitrary bytes. The first byte picks the mode: verify the bytes as
// a token as they are, or treat them as "header.payload" JSON texts and sign them first, so the
// claim checks behind the signature are reached too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "auth/jwt.h"

namespace {

const std::string kSecret = "fuzz-secret-fuzz-secret-fuzz-sec";

const vl::auth::JwtVerifier& verifier() {
    static const vl::auth::JwtVerifier v(kSecret,
                                         std::make_shared<vl::platform::ManualClock>(
                                             std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))));
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        (void)verifier().verify(input);
        return 0;
    }
    const auto dot = input.find('.');
    const std::string_view header =
        dot == std::string_view::npos ? std::string_view(R"({"alg":"HS256"})") : input.substr(0, dot);
    const std::string_view payload = dot == std::string_view::npos ? input : input.substr(dot + 1);
    auto token = vl::auth::encode_hs256(header, payload, kSecret);
    if (token) {
        auto claims = verifier().verify(*token);
        if (!claims && claims.error().to_string().find(*token) != std::string::npos) __builtin_trap();
    }
    return 0;
}
