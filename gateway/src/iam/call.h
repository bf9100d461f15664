#pragma once
// What every gRPC call carries before and after its operation runs: request or response metadata, typed
// extensions (the verified caller, the connection) and the status a call ends with. Independent of the gRPC
// library: interceptors here read the metadata the server collected, and the wire layer uses these same types.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace vl::gateway::iam {

/// Request headers or response metadata: lower-case names (HTTP/2 sends no others), each value as received
/// ("-bin" values as raw bytes), repeated names in arrival order.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

/// The first value of `name`, or nullptr.
inline const std::string* find_metadata(const Metadata& metadata, std::string_view name) {
    auto it = metadata.find(name);
    return it == metadata.end() ? nullptr : &it->second;
}

/// Typed values attached to a call before its operation runs. At most one value per type; inserting
/// replaces. Copies share the stored values, which are immutable.
class Extensions {
public:
    template <class T>
    void insert(T value) {
        auto stored = std::make_shared<const T>(std::move(value));
        for (auto& [type, held] : values_) {
            if (type == std::type_index(typeid(T))) {
                held = std::move(stored);
                return;
            }
        }
        values_.emplace_back(std::type_index(typeid(T)), std::move(stored));
    }
    template <class T>
    const T* get() const {
        for (const auto& [type, held] : values_) {
            if (type == std::type_index(typeid(T))) return static_cast<const T*>(held.get());
        }
        return nullptr;
    }
    template <class T>
    bool contains() const {
        return get<T>() != nullptr;
    }

private:
    // A call carries two or three values: a short list beats hashing (and a bucket array per call).
    std::vector<std::pair<std::type_index, std::shared_ptr<const void>>> values_;
};

/// gRPC status codes the gateway answers with.
namespace code {
inline constexpr int kOk = 0;
inline constexpr int kCancelled = 1;
inline constexpr int kInvalidArgument = 3;
inline constexpr int kDeadlineExceeded = 4;
inline constexpr int kNotFound = 5;
inline constexpr int kPermissionDenied = 7;
inline constexpr int kResourceExhausted = 8;
inline constexpr int kFailedPrecondition = 9;
inline constexpr int kAborted = 10;
inline constexpr int kOutOfRange = 11;
inline constexpr int kUnimplemented = 12;
inline constexpr int kInternal = 13;
inline constexpr int kUnavailable = 14;
inline constexpr int kUnauthenticated = 16;
}  // namespace code

/// A gRPC status: code 0..16, message, optional details (raw bytes) and metadata sent with it.
struct Status {
    int code = code::kOk;
    std::string message;
    std::string details;
    Metadata metadata;

    bool is_ok() const { return code == code::kOk; }
    static Status ok() { return {}; }
    static Status unimplemented() { return Status{code::kUnimplemented, {}, {}, {}}; }
    /// A status with a code and message, no details or metadata.
    static Status error(int code, std::string message) { return Status{code, std::move(message), {}, {}}; }
    bool operator==(const Status&) const = default;
};

}  // namespace vl::gateway::iam
