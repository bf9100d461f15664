#pragma once
// The parts of an incoming gRPC call that interceptors see: its metadata and its typed
// extensions. Independent of the gRPC library; the server copies the call's metadata in.

#include <algorithm>
#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vl::gateway::iam {

/// Request metadata: keys lower-cased on insertion, values in arrival order, repeats kept.
class Metadata {
public:
    Metadata() = default;
    Metadata(std::initializer_list<std::pair<std::string, std::string>> entries) {
        for (const auto& [k, v] : entries) add(k, v);
    }

    void add(std::string_view key, std::string value) {
        std::string lower(key);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        entries_.emplace_back(std::move(lower), std::move(value));
    }

    /// The first value under `key` (given in lower case), or nullopt.
    std::optional<std::string_view> first(std::string_view key) const {
        for (const auto& [k, v] : entries_) {
            if (k == key) return std::string_view(v);
        }
        return std::nullopt;
    }

    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<std::pair<std::string, std::string>> entries_;
};

/// Values attached to a call, one per type: a later insertion replaces an earlier one.
class Extensions {
public:
    template <class T>
    void insert(T value) {
        values_[std::type_index(typeid(T))] = std::move(value);
    }

    /// The value of type T, or null.
    template <class T>
    const T* get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    template <class T>
    void remove() {
        values_.erase(std::type_index(typeid(T)));
    }

private:
    std::unordered_map<std::type_index, std::any> values_;
};

/// What an interceptor receives for one call.
struct CallHead {
    Metadata metadata;
    Extensions extensions;
};

/// A gRPC status an interceptor answers with instead of letting the call run.
struct GrpcStatus {
    int code = 0;
    std::string message;

    static constexpr int kUnauthenticated = 16;
    bool operator==(const GrpcStatus&) const = default;
};

}  // namespace vl::gateway::iam
