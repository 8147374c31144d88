#pragma once
// The one shape of a failure in both programs: a value, or the error that took its place.
//
// A function returns its value or its error, and the caller unpacks both the same way:
//
//     auto opened = Connection::open(path, flags);
//     if (!opened) return opened.error();
//     Connection& c = *opened;
//
// The error type says what the caller needs: a text where nobody acts on its kind, a small struct
// where a caller does (ravix-local's `Failure` with its kind, the client's `http::Failure`).

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ravix {

template <class T, class E = std::string>
class [[nodiscard]] Expected {
    // Anything that converts to the error is taken as one, so a value must never convert to it.
    static_assert(!std::is_convertible_v<T, E>, "a value of this type could be mistaken for the error");

    template <class From>
    static constexpr bool isError =
        std::is_convertible_v<From, E> && !std::is_same_v<std::remove_cvref_t<From>, Expected>;
    template <class From>
    static constexpr bool isValue = std::is_convertible_v<From, T> && !isError<From> &&
                                    !std::is_same_v<std::remove_cvref_t<From>, Expected>;

public:
    // A value.
    template <class From>
        requires isValue<From>
    Expected(From&& value) : state_(std::in_place_index<0>, std::forward<From>(value)) {}
    // The error that took the value's place.
    template <class From>
        requires isError<From>
    Expected(From&& error) : state_(std::in_place_index<1>, std::forward<From>(error)) {}

    // True when it holds a value.
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }

    // The error; only when !ok().
    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

// Nothing, or the error that stopped it.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    // Done.
    Expected() = default;
    // The error that stopped it.
    template <class From>
        requires(std::is_convertible_v<From, E> && !std::is_same_v<std::remove_cvref_t<From>, Expected>)
    Expected(From&& error) : error_(std::forward<From>(error)) {}

    // True when it was done.
    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }

    // The error; only when !ok().
    E& error() & { return *error_; }
    const E& error() const& { return *error_; }
    E&& error() && { return *std::move(error_); }

private:
    std::optional<E> error_;
};

// Done, or the text of what stopped it.
using Status = Expected<void>;

}  // namespace ravix
