#pragma once
// Result<T, E>: either a value or a typed error. Result<void, E> carries only the error.

#include <optional>
#include <utility>
#include <variant>

namespace vl::platform {

/// Wrapper that marks a value as the error alternative when constructing a Result whose value
/// and error types could be confused: `return Err(SomeError::Invalid);`.
template <class E>
struct Err {
    explicit Err(E e) : error(std::move(e)) {}
    E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
    template <class F>
    Result(Err<F> error) : v_(std::in_place_index<1>, E(std::move(error.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}
    template <class F>
    Result(Err<F> error) : error_(E(std::move(error.error))) {}

    bool has_value() const { return !error_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

}  // namespace vl::platform
