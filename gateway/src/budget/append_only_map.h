#pragma once
// A map from text to values that are created on first use and never removed or moved. A lookup
// takes no lock and writes nothing shared, so threads that all read one hot entry (the record of
// a team every agent of it charges) do not pass a cache line around. Values stay at their address
// for the life of the map, so callers may keep references to them.
//
// Each bucket is a singly linked list that only grows at its head: a new entry is published with
// one compare-and-swap, and a list read at any moment is complete up to its first node. Sized for
// up to a few thousand keys (teams, organisations); lists grow longer beyond that.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/keyed_hash.h"

namespace vl::gateway::budget {

template <class V>
class AppendOnlyMap {
public:
    static constexpr std::size_t kBuckets = 1024;

    AppendOnlyMap() = default;
    AppendOnlyMap(const AppendOnlyMap&) = delete;
    AppendOnlyMap& operator=(const AppendOnlyMap&) = delete;

    ~AppendOnlyMap() {
        for (auto& head : heads_) {
            const Node* node = head.load(std::memory_order_acquire);
            while (node) {
                const Node* next = node->next;
                delete node;
                node = next;
            }
        }
    }

    /// The value of `key`, or null.
    const V* find(std::string_view key) const {
        const Node* node = scan(bucket(key).load(std::memory_order_acquire), nullptr, key);
        return node ? &node->value : nullptr;
    }
    V* find(std::string_view key) { return const_cast<V*>(static_cast<const AppendOnlyMap&>(*this).find(key)); }

    /// The value of `key`, constructed from `make()` on first use. When two threads create the
    /// same key at once, one value is kept and the other discarded unseen.
    template <class Make>
    V& get_or_create(std::string_view key, Make&& make) {
        std::atomic<Node*>& head = bucket(key);
        Node* first = head.load(std::memory_order_acquire);
        if (Node* found = scan(first, nullptr, key)) return found->value;
        auto created = std::make_unique<Node>(key, make);
        for (;;) {
            created->next = first;
            if (head.compare_exchange_weak(first, created.get(), std::memory_order_release,
                                           std::memory_order_acquire)) {
                return created.release()->value;
            }
            // `first` is the new head: only the nodes added since the last look can hold the key.
            if (Node* found = scan(first, created->next, key)) return found->value;
        }
    }

    /// Calls `visit(key, value)` for every entry present when the walk reaches its bucket.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& head : heads_) {
            for (const Node* node = head.load(std::memory_order_acquire); node; node = node->next)
                visit(node->key, std::as_const(node->value));
        }
    }

    /// Calls `visit(value)` for every entry, with write access.
    template <class Visit>
    void for_each_value(Visit&& visit) {
        for (auto& head : heads_) {
            for (Node* node = head.load(std::memory_order_acquire); node; node = node->next) visit(node->value);
        }
    }

private:
    struct Node {
        template <class Make>
        Node(std::string_view k, Make& make) : key(k), value(make()) {}
        const std::string key;
        V value;
        Node* next = nullptr;  ///< set before the node is published, never changed after
    };

    static Node* scan(Node* from, const Node* until, std::string_view key) {
        for (Node* node = from; node != until; node = node->next) {
            if (node->key == key) return node;
        }
        return nullptr;
    }

    std::atomic<Node*>& bucket(std::string_view key) { return heads_[index(key)]; }
    const std::atomic<Node*>& bucket(std::string_view key) const { return heads_[index(key)]; }
    static std::size_t index(std::string_view key) {
        // Team and organisation ids are chosen by callers: the keyed hash keeps them from
        // piling into one bucket.
        std::size_t h = platform::keyed_hash(key);
        h ^= h >> 29;  // the low bits pick the bucket: fold the high ones in
        return h % kBuckets;
    }

    std::array<std::atomic<Node*>, kBuckets> heads_{};
};

}  // namespace vl::gateway::budget
