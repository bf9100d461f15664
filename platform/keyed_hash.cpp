/*
 * Computes SipHash-2-4 under a key drawn once per process, either in one pass over a whole string
 * (keyed_hash) or incrementally over bytes fed in pieces (KeyedHasher). Both paths share init,
 * absorb and finish. The state is seeded from the key, and each full 8-byte word is read
 * little-endian and absorbed. The leftover 0..7 bytes are packed with the length's low byte in the
 * top byte and passed to finish. The key is generated lazily, on the first hash or
 * default-constructed hasher.
 */
#include "platform/keyed_hash.h"

#include <array>
#include <bit>
#include <cstring>
#include <span>

#include "platform/crypto.h"

namespace vl::platform {
namespace {

struct ProcessKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

const ProcessKey& process_key() {
    // A function-local static is initialised exactly once even under concurrent first calls, so
    // every hash in the process sees the same 16 random bytes, split into k0 and k1 in native byte
    // order.
    static const ProcessKey key = [] {
        std::array<std::uint8_t, 16> raw{};
        random_bytes(std::span<std::uint8_t>(raw));
        ProcessKey k;
        std::memcpy(&k.k0, raw.data(), 8);
        std::memcpy(&k.k1, raw.data() + 8, 8);
        return k;
    }();
    return key;
}

// b must be 1..63, because a shift by 64 is undefined; every call here passes a constant in that
// range.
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
    // memcpy reads native order, so big-endian hosts swap bytes to make the word, and thus the
    // hash, the same on every platform.
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

using State = std::uint64_t[4];

void init(State& v, std::uint64_t k0, std::uint64_t k1) {
    v[0] = k0 ^ 0x736f6d6570736575ull;
    v[1] = k1 ^ 0x646f72616e646f6dull;
    v[2] = k0 ^ 0x6c7967656e657261ull;
    v[3] = k1 ^ 0x7465646279746573ull;
}

// The message word enters v3 before the two compression rounds and v0 after them; this is the "2"
// of SipHash-2-4.
void absorb(State& v, std::uint64_t m) {
    v[3] ^= m;
    sip_round(v[0], v[1], v[2], v[3]);
    sip_round(v[0], v[1], v[2], v[3]);
    v[0] ^= m;
}

/// Absorbs the last block (the final 0..7 bytes, the total length in its top byte); the hash.
std::uint64_t finish(State& v, std::uint64_t last_block) {
    absorb(v, last_block);
    v[2] ^= 0xff;
    // These are the four finalization rounds, the "4" of SipHash-2-4.
    for (int i = 0; i < 4; ++i) sip_round(v[0], v[1], v[2], v[3]);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace

KeyedHasher::KeyedHasher() : KeyedHasher(process_key().k0, process_key().k1) {}

KeyedHasher::KeyedHasher(std::uint64_t k0, std::uint64_t k1) { init(v_, k0, k1); }

std::uint64_t keyed_hash(std::string_view data) noexcept {
    const ProcessKey& key = process_key();
    State v;
    init(v, key.k0, key.k1);
    const char* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; p += 8, n -= 8) absorb(v, load_le64(p));
    // Only the length's low byte survives the shift. For 11 bytes, one word is absorbed, n is 3,
    // and last is 11<<56 | p[0] | p[1]<<8 | p[2]<<16.
    std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
    for (std::size_t i = 0; i < n; ++i) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return finish(v, last);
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
            absorb(v_, tail_);
            tail_ = 0;
            tail_len_ = 0;
        }
    }
    // This is reached only with tail_len_ 0 (or n 0), so whole words can be loaded straight from
    // the input.
    for (; n >= 8; p += 8, n -= 8) absorb(v_, load_le64(p));
    for (; n != 0; ++p, --n) {
        tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(*p)) << (8 * tail_len_);
        ++tail_len_;
    }
}

void KeyedHasher::u64(std::uint64_t value) {
    char buf[8];
    // The value is serialised little-endian by shifts, giving the same bytes on every platform.
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>(value >> (8 * i));
    bytes(std::string_view(buf, 8));
}

std::uint64_t KeyedHasher::finish() const {
    // Finishing works on a copy, which keeps finish const and lets the hasher be fed further and
    // finished again.
    State v = {v_[0], v_[1], v_[2], v_[3]};
    // tail_ holds at most 7 bytes, so its top byte is free for the low byte of total_.
    return vl::platform::finish(v, (total_ << 56) | tail_);
}

}  // namespace vl::platform
