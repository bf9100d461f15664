#pragma once
// Lookups that hash their key once. A caller that needs a key's hash before the lookup (to pick a shard, say)
// hands the table the key together with that hash; the table's hash and equality below accept the pair, so the
// table does not hash the key a second time.

#include <cstddef>

namespace vl::platform {

/// A lookup key with its hash already computed. Points at the key: use it while the key lives.
template <class Q>
struct Prehashed {
    const Q* key;
    std::size_t hash;
};

/// Table hash: `Hash` for stored keys, the carried hash for a Prehashed lookup (computed with the same `Hash`).
template <class K, class Hash>
struct PrehashedHash {
    using is_transparent = void;
    std::size_t operator()(const K& key) const noexcept { return Hash{}(key); }
    template <class Q>
    std::size_t operator()(const Prehashed<Q>& key) const noexcept {
        return key.hash;
    }
};

/// Table equality: `Eq` for stored keys, and `Eq` on the pointed-to key for a Prehashed lookup.
template <class K, class Eq>
struct PrehashedEq {
    using is_transparent = void;
    bool operator()(const K& a, const K& b) const { return Eq{}(a, b); }
    template <class Q>
    bool operator()(const Prehashed<Q>& a, const K& b) const {
        return Eq{}(*a.key, b);
    }
    template <class Q>
    bool operator()(const K& a, const Prehashed<Q>& b) const {
        return Eq{}(a, *b.key);
    }
};

}  // namespace vl::platform
