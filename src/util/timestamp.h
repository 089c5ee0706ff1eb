// Points in time and their RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velmora {

struct Timestamp {
    static Timestamp now();
    /// With any offset.
    static Result<Timestamp> parse(std::string_view text);

    /// In UTC, with as many of 0, 3, 6 or 9 fraction digits as it takes.
    [[nodiscard]] std::string to_string() const;

    // Apart, because 64 bits of nanoseconds end in the year 2262.
    std::chrono::sys_seconds seconds;
    /// A whole second more during a leap second.
    std::uint32_t nanoseconds = 0;
};

}  // namespace velmora
