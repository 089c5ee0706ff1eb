// Errors as values: a message with its chain of causes, and the TRY macro that passes them up.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace velmora {

/// Failures that have nothing to say beyond their kind.
enum class ErrorKind { NotFound, AlreadyExists, InvalidData, InvalidInput };

class Error {
public:
    explicit Error(std::string message) : chain_{std::move(message)} {}
    explicit Error(ErrorKind kind);
    /// Reads "No such file or directory (os error 2)".
    explicit Error(std::errc code);

    /// Puts a message in front; what was the message becomes the first cause.
    template <class... Args>
    [[nodiscard]] Error context(fmt::format_string<Args...> format, Args&&... args) && {
        chain_.insert(chain_.begin(), fmt::format(format, std::forward<Args>(args)...));
        return std::move(*this);
    }

    [[nodiscard]] const std::string& message() const { return chain_.front(); }
    /// Outermost first.
    [[nodiscard]] std::span<const std::string> causes() const {
        return std::span(chain_).subspan(1);
    }

    /// Whether the root cause is that error of the operating system.
    [[nodiscard]] bool is(std::errc code) const { return code_ == code; }
    /// The root cause, an error of the operating system, as "EBUSY: Device or resource busy".
    [[nodiscard]] Error by_name() const;

private:
    std::vector<std::string> chain_;
    std::errc code_{};
};

/// A `std::expected` that cannot be dropped unnoticed.
template <class T = void, class E = Error>
struct [[nodiscard]] Result : std::expected<T, E> {
    using std::expected<T, E>::expected;

    /// Adds a context message if this is a failure.
    template <class... Args>
    Result context(fmt::format_string<Args...> format, Args&&... args) && {
        if (*this) return std::move(*this);
        return std::unexpected(
            std::move(*this).error().context(format, std::forward<Args>(args)...));
    }
};

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(ErrorKind kind) { return fail(Error(kind)); }
inline std::unexpected<Error> fail(std::errc code) { return fail(Error(code)); }

/// For TRY alone. Unlike `operator*`, its answer may be dropped.
template <class T, class E>
T value_of_success(Result<T, E>&& result) {
    return *std::move(result);
}

}  // namespace velmora

/// Yields the value of a Result, or returns its error from the enclosing function, behind a context
/// message when a format and its arguments follow.
///
/// Keep it out of braced initialisers: the early return would skip the destructors of the members
/// built before it.
#define TRY(...) VELMORA_TRY(VELMORA_PASTE(try_result_, __COUNTER__), __VA_ARGS__)

#define VELMORA_PASTE(a, b) VELMORA_PASTE_EXPANDED(a, b)
#define VELMORA_PASTE_EXPANDED(a, b) a##b
// NOLINTBEGIN(bugprone-macro-parentheses): `result` is a name being declared
#define VELMORA_TRY(result, expression, ...)                                                     \
    __extension__({                                                                              \
        auto result = (expression);                                                              \
        if (!result) [[unlikely]]                                                                \
            return std::unexpected(std::move(result).error() __VA_OPT__(.context(__VA_ARGS__))); \
        ::velmora::value_of_success(std::move(result));                                          \
    })
// NOLINTEND(bugprone-macro-parentheses)
