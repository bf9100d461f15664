#pragma once
// Ed25519 public keys and possession proofs for agent registration.
//
// OpenSSL verifies the signature equation and refuses a non-canonical S, but it accepts any 32 bytes as a public
// key and any R: a key of small order (or a small-order R) would let a forged "proof" verify for many messages.
// The curve checks OpenSSL does not expose (is this a point at all, is it of small order) are done here.

#include <array>
#include <cstdint>
#include <span>

namespace vl::gateway::lifecycle {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

/// Whether the 32 bytes decode to a point of the curve: the y coordinate (bit 255 is the sign of x) gives an x
/// with x^2 = (y^2 - 1) / (d y^2 + 1). A y at or above the field prime is taken modulo the prime.
bool is_ed25519_point(std::span<const std::uint8_t, 32> encoded);

/// Whether the bytes encode one of the eight points whose order divides 8 (the identity and the seven torsion
/// points), whatever the sign bit and whether y is written below the prime or not. Cheap: compares y only.
bool is_small_order_point(std::span<const std::uint8_t, 32> encoded);

/// The same question answered by arithmetic: decodes the point and checks that [8]P is the identity. Slow (a
/// square root and three doublings); it is the reference the fast check is tested against.
bool point_order_divides_8(std::span<const std::uint8_t, 32> encoded);

/// Strict verification: the key and the signature's R must be points outside the small-order subgroup, S must
/// be canonical, and [S]B = R + [H(R, A, M)]A must hold (OpenSSL checks the last two).
bool ed25519_verify_strict(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

}  // namespace vl::gateway::lifecycle
