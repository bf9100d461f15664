#pragma once
// StorageResult<T>: either a value or a StorageError. StorageResult<void> carries only the error.

#include <optional>
#include <utility>
#include <variant>

#include "gateway/src/storage/error.h"

namespace vl::gateway::storage {

template <class T>
class [[nodiscard]] StorageResult {
public:
    StorageResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    StorageResult(StorageError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const StorageError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, StorageError> v_;
};

template <>
class [[nodiscard]] StorageResult<void> {
public:
    StorageResult() = default;
    StorageResult(StorageError error) : error_(std::move(error)) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const StorageError& error() const { return *error_; }

private:
    std::optional<StorageError> error_;
};

}  // namespace vl::gateway::storage
