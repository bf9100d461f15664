#pragma once
// Keyed 64-bit hashing (SipHash-2-4) with a key drawn once per process from the
// operating system's random source. Values differ between runs: never store them.

#include <cstdint>
#include <string_view>

namespace vl::gateway::engine {

/// Incremental SipHash-2-4 over bytes fed in order. Texts are fed with their
/// length in front, so ("ab","c") and ("a","bc") hash differently.
class KeyedHasher {
public:
    /// A hasher keyed with the per-process key.
    KeyedHasher();
    /// A hasher with an explicit key (tests use the published test vectors).
    KeyedHasher(std::uint64_t k0, std::uint64_t k1);

    void bytes(std::string_view data);
    void u64(std::uint64_t value);
    /// Length, then the bytes.
    void text(std::string_view value) {
        u64(value.size());
        bytes(value);
    }
    std::uint64_t finish() const;

private:
    void absorb(std::uint64_t m);
    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;   // pending bytes, little-endian
    unsigned tail_len_ = 0;    // 0..7
    std::uint64_t total_ = 0;  // bytes fed
};

}  // namespace vl::gateway::engine
