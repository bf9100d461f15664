#pragma once
// Keyed 64-bit hashing (SipHash-2-4) with a key drawn once per process from the
// operating system's random source. Values differ between runs: never store them.
//
// Maps whose keys callers choose (agent ids, team and organisation ids, rate-limit scopes) hash
// with KeyedHash, so that nobody can pick keys that collide in one bucket and slow every lookup.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/uuid.h"

namespace vl::platform {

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
    std::uint64_t v_[4];       // the SipHash state
    std::uint64_t tail_ = 0;   // pending bytes, little-endian
    unsigned tail_len_ = 0;    // 0..7
    std::uint64_t total_ = 0;  // bytes fed
};

/// SipHash-2-4 of `data` under the per-process key, in one pass: the same value as a KeyedHasher
/// fed `data` alone.
std::uint64_t keyed_hash(std::string_view data) noexcept;

/// The map hash for caller-chosen keys: texts (transparently: std::string, std::string_view and
/// literals hash alike) and 16-byte identifiers.
struct KeyedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return keyed_hash(text); }
    std::size_t operator()(const Uuid& id) const noexcept {
        return keyed_hash(std::string_view(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()));
    }
};

}  // namespace vl::platform
