/*
 * Computes SipHash-2-4 incrementally: bytes() packs input into little-endian 64-bit words,
 * absorb() mixes each whole word in with two rounds, and finish() folds the leftover bytes and the
 * length into copies of the state. Up to seven bytes wait in tail_ between calls, so bytes("ab")
 * then bytes("c") gives the same result as bytes("abc"). The default constructor uses one random
 * key per process.
 */
#include "gateway/src/engine/keyed_hash.h"

#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "platform/crypto.h"

namespace vl::gateway::engine {
namespace {

struct ProcessKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// A function-local static, so the 16 random bytes are drawn once, even when first calls race; they
// split into two words in native byte order.
const ProcessKey& process_key() {
    static const ProcessKey key = [] {
        std::array<std::uint8_t, 16> raw{};
        platform::random_bytes(std::span<std::uint8_t>(raw));
        ProcessKey k;
        std::memcpy(&k.k0, raw.data(), 8);
        std::memcpy(&k.k1, raw.data() + 8, 8);
        return k;
    }();
    return key;
}

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

inline std::uint64_t load_le64(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

KeyedHasher::KeyedHasher() : KeyedHasher(process_key().k0, process_key().k1) {}

// The key words are xored into four fixed constants: k0 into v0 and v2, k1 into v1 and v3.
KeyedHasher::KeyedHasher(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void KeyedHasher::absorb(std::uint64_t m) {
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

void KeyedHasher::bytes(std::string_view data) {
    const char* p = data.data();
    std::size_t n = data.size();
    total_ += n;
    // Top up a partial word first.
    while (tail_len_ != 0 && n != 0) {
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(*p)) << (8 * tail_len_);
        ++p;
        --n;
        if (++tail_len_ == 8) {
            absorb(tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    // E.g. with tail_len_ 5 and 10 new bytes, 3 bytes complete and absorb the tail, and the other
    // 7 are left for the tail below.
    while (n >= 8) {
        absorb(load_le64(p));
        p += 8;
        n -= 8;
    }
    for (; n != 0; ++p, --n) {
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(*p)) << (8 * tail_len_);
        ++tail_len_;
    }
}

void KeyedHasher::u64(std::uint64_t value) {
    char buf[8];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(value >> (8 * i));
    bytes(std::string_view(buf, 8));
}

std::uint64_t KeyedHasher::finish() const {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // The shift keeps only the low 8 bits of total_ (the length mod 256), in the top byte, above
    // the at most 7 tail bytes.
    const std::uint64_t b = (total_ << 56) | tail_;
    v3 ^= b;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace vl::gateway::engine
