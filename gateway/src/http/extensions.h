#pragma once
// Values a router attaches to the requests of a route (route states, shared authentication
// objects), looked up by type by the handlers.

#include <memory>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace vl::gateway::http {

/// A small type-keyed set of shared values. Copies share the values. Route states are read-only;
/// shared service objects (a rate limiter) synchronise themselves. Look values up as `const T`
/// unless they are such objects.
class Extensions {
public:
    /// Adds `value` under its type (const or not, the same key), replacing a value of that type.
    template <class T>
    void insert(std::shared_ptr<T> value) {
        const std::type_index key(typeid(T));
        std::shared_ptr<void> stored = std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
        for (auto& [k, v] : items_) {
            if (k == key) {
                v = std::move(stored);
                return;
            }
        }
        items_.emplace_back(key, std::move(stored));
    }

    /// The value of type T, or nullptr.
    template <class T>
    T* get() const {
        const std::type_index key(typeid(T));
        for (const auto& [k, v] : items_) {
            if (k == key) return static_cast<T*>(v.get());
        }
        return nullptr;
    }
    template <class T>
    std::shared_ptr<T> get_shared() const {
        const std::type_index key(typeid(T));
        for (const auto& [k, v] : items_) {
            if (k == key) return std::static_pointer_cast<T>(v);
        }
        return nullptr;
    }

    /// Adds every value of `other` that this set does not hold yet.
    void add_missing(const Extensions& other) {
        for (const auto& [k, v] : other.items_) {
            bool found = false;
            for (const auto& item : items_) found = found || item.first == k;
            if (!found) items_.emplace_back(k, v);
        }
    }

    bool empty() const { return items_.empty(); }

private:
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

}  // namespace vl::gateway::http
