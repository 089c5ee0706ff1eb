// UUIDs (RFC 4122).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace velmora {

struct Uuid {
    /// Version 4.
    static Result<Uuid> random();
    /// 32 digits, or the hyphenated form: alone, in braces or after "urn:uuid:".
    static std::optional<Uuid> parse(std::string_view text);

    /// Hyphenated, in lower case.
    [[nodiscard]] std::string to_string() const;

    bool operator==(const Uuid&) const = default;

    std::array<std::uint8_t, 16> bytes{};
};

}  // namespace velmora
