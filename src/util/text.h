// Splitting, trimming, UTF-8 and decimal numbers.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace velmora::util {

/// What separates the fields of a reference line, and the words of the kernel command line.
constexpr std::string_view ascii_whitespace = " \t\n\f\r";

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool has_whitespace(std::string_view text) {
    return text.find_first_of(ascii_whitespace) != std::string_view::npos;
}

/// Cuts at each of the separators and keeps empty pieces, so there is always at least one.
std::vector<std::string_view> split(std::string_view text, std::string_view separators);

/// The pieces between runs of whitespace.
std::vector<std::string_view> words(std::string_view text);

std::string_view trim(std::string_view text);

bool is_utf8(std::string_view text);

/// A byte that is no part of a character yields one value of its own above the Unicode range.
std::u32string code_points(std::string_view text);

/// Replaces each byte that is no part of a character by U+FFFD.
std::string to_utf8_lossy(std::string_view text);

/// The first character of a text that is not empty, between single quotes, as a message shows it:
/// itself, or an escape if it would not be seen or is a byte that is no part of a character.
std::string quoted_character(std::string_view text);

/// For bytes read from a file that has to hold text.
Result<> check_stream_text(std::string_view text);

/// For a value that is about to be written where only text may stand. `what` names it.
Result<> require_utf8(std::string_view text, std::string_view what);

/// Decimal digits, after at most one "+".
Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t maximum);

template <std::unsigned_integral T>
Result<T> parse_unsigned(std::string_view text) {
    return static_cast<T>(TRY(parse_decimal(text, std::numeric_limits<T>::max())));
}

}  // namespace velmora::util
