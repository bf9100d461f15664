#include "gateway/src/lifecycle/ed25519_key.h"

#include <cstring>

#include "platform/crypto.h"

namespace vl::gateway::lifecycle {
namespace {

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs. Only public values pass through here (keys and
// signature points), so nothing needs to run in constant time.
using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

struct Fe {
    u64 v[5];
};

u64 load64(const std::uint8_t* p) {
    u64 x = 0;
    for (int i = 7; i >= 0; --i) x = (x << 8) | p[i];
    return x;
}

Fe fe_from_bytes(std::span<const std::uint8_t, 32> s) {
    std::uint8_t padded[40] = {};
    std::memcpy(padded, s.data(), 32);
    return Fe{{load64(padded) & kMask51, (load64(padded + 6) >> 3) & kMask51, (load64(padded + 12) >> 6) & kMask51,
               (load64(padded + 19) >> 1) & kMask51, (load64(padded + 24) >> 12) & kMask51}};
}

Fe fe_small(u64 x) { return Fe{{x, 0, 0, 0, 0}}; }

void carry(Fe& h) {
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < 4; ++i) {
            h.v[i + 1] += h.v[i] >> 51;
            h.v[i] &= kMask51;
        }
        h.v[0] += 19 * (h.v[4] >> 51);
        h.v[4] &= kMask51;
    }
}

Fe fe_add(const Fe& a, const Fe& b) {
    Fe h;
    for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
    carry(h);
    return h;
}

Fe fe_sub(const Fe& a, const Fe& b) {
    // a + 2p - b keeps every limb positive (limbs are below 2^52 after a carry).
    Fe h;
    h.v[0] = a.v[0] + 0xfffffffffffdaULL - b.v[0];
    for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0xffffffffffffeULL - b.v[i];
    carry(h);
    return h;
}

// Carries the five 128-bit limb products of a multiplication or squaring back into 51-bit limbs; the
// carry out of the top limb wraps around times 19, as 2^255 = 19 modulo the prime.
inline Fe reduce_products(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
    r1 += (u64)(r0 >> 51);
    r2 += (u64)(r1 >> 51);
    r3 += (u64)(r2 >> 51);
    r4 += (u64)(r3 >> 51);
    Fe h{{(u64)r0 & kMask51, (u64)r1 & kMask51, (u64)r2 & kMask51, (u64)r3 & kMask51, (u64)r4 & kMask51}};
    h.v[0] += 19 * (u64)(r4 >> 51);
    carry(h);
    return h;
}

Fe fe_mul(const Fe& a, const Fe& b) {
    const u64 b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
    u128 r0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 + (u128)a.v[4] * b1;
    u128 r1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 + (u128)a.v[4] * b2;
    u128 r2 =
        (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
    u128 r3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
              (u128)a.v[4] * b4;
    u128 r4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
              (u128)a.v[4] * b.v[0];
    return reduce_products(r0, r1, r2, r3, r4);
}

// Squaring needs 15 limb products where a multiplication needs 25; the exponentiations below are almost all
// squarings.
Fe fe_sq(const Fe& a) {
    const u64 d0 = 2 * a.v[0], d1 = 2 * a.v[1];
    const u64 a3_19 = 19 * a.v[3], a4_19 = 19 * a.v[4];
    u128 r0 = (u128)a.v[0] * a.v[0] + (u128)(2 * a4_19) * a.v[1] + (u128)(2 * a3_19) * a.v[2];
    u128 r1 = (u128)d0 * a.v[1] + (u128)a3_19 * a.v[3] + (u128)(2 * a4_19) * a.v[2];
    u128 r2 = (u128)d0 * a.v[2] + (u128)a.v[1] * a.v[1] + (u128)(2 * a4_19) * a.v[3];
    u128 r3 = (u128)d0 * a.v[3] + (u128)d1 * a.v[2] + (u128)a4_19 * a.v[4];
    u128 r4 = (u128)d0 * a.v[4] + (u128)d1 * a.v[3] + (u128)a.v[2] * a.v[2];
    return reduce_products(r0, r1, r2, r3, r4);
}

Fe fe_sq_n(Fe a, int n) {
    for (int i = 0; i < n; ++i) a = fe_sq(a);
    return a;
}

/// The canonical representative (below p).
Fe fe_reduce(Fe h) {
    carry(h);
    const bool at_least_p =
        h.v[4] == kMask51 && h.v[3] == kMask51 && h.v[2] == kMask51 && h.v[1] == kMask51 && h.v[0] >= kMask51 - 18;
    if (at_least_p) {
        h.v[0] -= kMask51 - 18;
        h.v[1] = h.v[2] = h.v[3] = h.v[4] = 0;
    }
    return h;
}

bool fe_equal(const Fe& a, const Fe& b) {
    const Fe x = fe_reduce(a), y = fe_reduce(b);
    for (int i = 0; i < 5; ++i) {
        if (x.v[i] != y.v[i]) return false;
    }
    return true;
}

bool fe_is_zero(const Fe& a) { return fe_equal(a, fe_small(0)); }

Fe fe_neg(const Fe& a) { return fe_sub(fe_small(0), a); }

/// z^(2^250 - 1) and z^11, the common start of the two exponent chains below.
void fe_pow_2_250_1(const Fe& z, Fe& z_250_0, Fe& z11) {
    const Fe z2 = fe_sq(z);
    const Fe z9 = fe_mul(z, fe_sq_n(z2, 2));
    z11 = fe_mul(z2, z9);
    const Fe z_5_0 = fe_mul(z9, fe_sq(z11));
    const Fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);
    const Fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);
    const Fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);
    const Fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);
    const Fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);
    const Fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);
    z_250_0 = fe_mul(fe_sq_n(z_200_0, 50), z_50_0);
}

/// z^(p - 2) = 1/z (0 for 0).
Fe fe_invert(const Fe& z) {
    Fe z_250_0, z11;
    fe_pow_2_250_1(z, z_250_0, z11);
    return fe_mul(fe_sq_n(z_250_0, 5), z11);
}

/// z^((p - 5) / 8) = z^(2^252 - 3).
Fe fe_pow22523(const Fe& z) {
    Fe z_250_0, z11;
    fe_pow_2_250_1(z, z_250_0, z11);
    return fe_mul(fe_sq_n(z_250_0, 2), z);
}

struct Constants {
    Fe d;       // -121665 / 121666
    Fe sqrtm1;  // 2^((p - 1) / 4), a square root of -1
};

const Constants& constants() {
    static const Constants c = [] {
        Constants k;
        k.d = fe_mul(fe_neg(fe_small(121665)), fe_invert(fe_small(121666)));
        // 2^((p-1)/4) = 2^(2^253 - 5) = (2^(2^250 - 1))^8 * 2^3.
        Fe two_250_1, unused;
        fe_pow_2_250_1(fe_small(2), two_250_1, unused);
        k.sqrtm1 = fe_mul(fe_sq_n(two_250_1, 3), fe_small(8));
        return k;
    }();
    return c;
}

/// The affine x and y of an encoded point, or false when the bytes are no point. The sign bit is ignored: the
/// callers only need the point up to negation.
bool decompress(std::span<const std::uint8_t, 32> encoded, Fe& x, Fe& y) {
    const Constants& k = constants();
    y = fe_from_bytes(encoded);
    const Fe yy = fe_sq(y);
    const Fe u = fe_sub(yy, fe_small(1));
    const Fe v = fe_add(fe_mul(k.d, yy), fe_small(1));
    const Fe v3 = fe_mul(fe_sq(v), v);
    const Fe v7 = fe_mul(fe_sq(v3), v);
    Fe r = fe_mul(fe_mul(u, v3), fe_pow22523(fe_mul(u, v7)));
    const Fe check = fe_mul(v, fe_sq(r));
    if (fe_equal(check, u)) {
        x = r;
        return true;
    }
    if (fe_equal(check, fe_neg(u))) {
        x = fe_mul(r, k.sqrtm1);
        return true;
    }
    return false;
}

}  // namespace

bool is_ed25519_point(std::span<const std::uint8_t, 32> encoded) {
    Fe x, y;
    return decompress(encoded, x, y);
}

bool point_order_divides_8(std::span<const std::uint8_t, 32> encoded) {
    Fe x, y;
    if (!decompress(encoded, x, y)) return false;
    // Three doublings in extended coordinates (a = -1); the order divides 8 exactly when [8]P is the identity
    // (0 : 1 : 1).
    Fe X = x, Y = y, Z = fe_small(1);
    for (int i = 0; i < 3; ++i) {
        const Fe A = fe_sq(X);
        const Fe B = fe_sq(Y);
        const Fe C = fe_add(fe_sq(Z), fe_sq(Z));
        const Fe D = fe_neg(A);
        const Fe E = fe_sub(fe_sub(fe_sq(fe_add(X, Y)), A), B);
        const Fe G = fe_add(D, B);
        const Fe F = fe_sub(G, C);
        const Fe H = fe_sub(D, B);
        X = fe_mul(E, F);
        Y = fe_mul(G, H);
        Z = fe_mul(F, G);
    }
    return fe_is_zero(X) && fe_equal(Y, Z);
}

bool is_small_order_point(std::span<const std::uint8_t, 32> encoded) {
    // The eight points of order dividing 8 have five y values: 1 (the identity), -1 (order 2), 0 (the two points
    // of order 4) and +-y8 (the four of order 8). Every one of them is on the curve, so comparing y suffices and
    // costs no square root; point_order_divides_8 is the slow check the tests hold this list against.
    static const std::array<Fe, 5> small_y = [] {
        static constexpr std::uint8_t kY8[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                                 0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                                 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
        const Fe y8 = fe_from_bytes(std::span<const std::uint8_t, 32>(kY8));
        return std::array<Fe, 5>{fe_small(0), fe_small(1), fe_neg(fe_small(1)), y8, fe_neg(y8)};
    }();
    const Fe y = fe_from_bytes(encoded);
    for (const Fe& candidate : small_y) {
        if (fe_equal(y, candidate)) return true;
    }
    return false;
}

bool ed25519_verify_strict(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    if (!platform::ed25519_verify(public_key, message, signature)) return false;
    const std::span<const std::uint8_t, 32> r(signature.data(), 32);
    return !is_small_order_point(public_key) && !is_small_order_point(r);
}

}  // namespace vl::gateway::lifecycle
