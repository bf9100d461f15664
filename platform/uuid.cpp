/*
 * Parses, formats and generates 16-byte UUIDs. parse drops the four hyphens at fixed offsets and
 * hex-decodes the remaining 32 characters, and to_string puts them back in 8-4-4-4-12 groups. The
 * generators fill the bytes from getrandom, from random_bytes plus a millisecond stamp, or from a
 * SHA-1 of namespace and name. set_version_and_variant then overwrites the version and variant
 * bits. The namespace constants are parsed once from fixed literals and kept in function-local
 * statics.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypto.h"
#include "platform/hex.h"

namespace vl::platform {
namespace {

// Offsets of the hyphens in the 36-character text form.
constexpr std::array<std::size_t, 4> kHyphens = {8, 13, 18, 23};

Uuid constant(std::string_view text) {
    // Only called with the fixed literals below; a failure here is a programming error.
    auto u = Uuid::parse(text);
    // A parse failure yields the nil id instead of throwing.
    return u ? *u : Uuid{};
}

void set_version_and_variant(Uuid& u, std::uint8_t version) {
    // The high nibble of byte 6 carries the version; for 4 the byte becomes (b & 0x0f) | 0x40.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
    // The top two bits of byte 8 become binary 10, the RFC 4122 variant.
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // With exactly 36 characters and four fixed hyphens, 32 digits remain, which is 16 bytes for
    // the copy below.
    if (text.size() != 36) return std::nullopt;
    std::string digits;
    digits.reserve(32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_here = std::find(kHyphens.begin(), kHyphens.end(), i) != kHyphens.end();
        if (hyphen_here) {
            if (text[i] != '-') return std::nullopt;
        } else {
            digits.push_back(text[i]);
        }
    }
    // hex_decode refuses any non-hex character, including a misplaced '-'.
    auto raw = hex_decode(digits);
    if (!raw) return std::nullopt;
    Uuid u;
    std::copy(raw->begin(), raw->end(), u.bytes.begin());
    return u;
}

std::string Uuid::to_string() const {
    const std::string h = hex_encode(bytes);
    std::string out;
    out.reserve(36);
    std::size_t pos = 0;
    // The group widths add up to all 32 hex digits.
    for (std::size_t len : {8, 4, 4, 4, 12}) {
        if (pos != 0) out.push_back('-');
        out.append(h, pos, len);
        pos += len;
    }
    return out;
}

Uuid Uuid::v4() {
    Uuid u;
    std::size_t filled = 0;
    while (filled < u.bytes.size()) {
        // getrandom may return fewer bytes than asked, so the next call resumes at `filled`.
        const ssize_t n = ::getrandom(u.bytes.data() + filled, u.bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Ids and credential tokens are drawn from here: without randomness none is safe to issue.
            std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", std::strerror(errno));
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    set_version_and_variant(u, 4);
    return u;
}

Uuid Uuid::v7(std::chrono::system_clock::time_point at) {
    Uuid u;
    random_bytes(u.bytes);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Times before the epoch have no 48-bit form: they count as the epoch itself.
    const auto stamp = static_cast<std::uint64_t>(ms < 0 ? 0 : ms);
    // The stamp is stored big-endian in bytes 0 to 5, keeping its low 48 bits; ms = 0x0102030405
    // gives 00 01 02 03 04 05.
    for (std::size_t i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(stamp >> (8 * (5 - i)));
    set_version_and_variant(u, 7);
    return u;
}

Uuid Uuid::v7() { return v7(std::chrono::system_clock::now()); }

Uuid Uuid::v5(const Uuid& ns, std::string_view name) {
    std::vector<std::uint8_t> input(ns.bytes.begin(), ns.bytes.end());
    input.insert(input.end(), name.begin(), name.end());
    const Sha1Digest d = sha1(input);
    Uuid u;
    // Only the first 16 of the digest's 20 bytes are kept.
    std::copy_n(d.begin(), u.bytes.size(), u.bytes.begin());
    set_version_and_variant(u, 5);
    return u;
}

Uuid Uuid::namespace_dns() {
    // Initialised on the first call only; later calls return the stored value.
    static const Uuid u = constant("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    return u;
}
Uuid Uuid::namespace_url() {
    static const Uuid u = constant("6ba7b811-9dad-11d1-80b4-00c04fd430c8");
    return u;
}
Uuid Uuid::namespace_oid() {
    static const Uuid u = constant("6ba7b812-9dad-11d1-80b4-00c04fd430c8");
    return u;
}
Uuid Uuid::namespace_x500() {
    static const Uuid u = constant("6ba7b814-9dad-11d1-80b4-00c04fd430c8");
    return u;
}

bool Uuid::is_nil() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace vl::platform
