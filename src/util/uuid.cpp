/*
 * Makes, reads and writes UUIDs of 16 bytes, with 32 hex digits as the step between bytes and
 * text.
 */
#include "util/uuid.h"

#include <algorithm>
#include <ranges>

#include "util/hex.h"
#include "util/random.h"

namespace velmora {
namespace {

constexpr std::size_t digit_count = 32;
constexpr std::array<std::size_t, 4> hyphen_positions = {8, 13, 18, 23};

}  // namespace

Result<Uuid> Uuid::random() {
    Uuid uuid;
    TRY(util::fill_random(uuid.bytes));
    // Keeps the low four bits and makes the high four a 4: 0xab becomes 0x4b.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0fU) | 0x40U);  // the version
    // Makes the top two bits 10, so 0xff becomes 0xbf.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3fU) | 0x80U);  // the variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    std::string digits(text);
    if (digits.size() != digit_count) {
        constexpr std::string_view urn = "urn:uuid:";
        if (text.starts_with(urn)) {
            digits = text.substr(urn.size());
        } else if (text.starts_with('{') && text.ends_with('}')) {
            digits = text.substr(1, text.size() - 2);
        }
        // A prefix or braces can only go around the hyphenated form: 32 bare digits in braces fail
        // here.
        if (digits.size() != digit_count + hyphen_positions.size()) return std::nullopt;
        // Goes from the last hyphen to the first, so that erasing one does not move those still to
        // be checked.
        for (const auto position : std::views::reverse(hyphen_positions)) {
            if (digits[position] != '-') return std::nullopt;
            digits.erase(position, 1);
        }
    }
    const auto decoded = hex::decode(digits);
    if (!decoded) return std::nullopt;
    Uuid uuid;
    std::ranges::copy(*decoded, uuid.bytes.begin());
    return uuid;
}

std::string Uuid::to_string() const {
    auto text = hex::encode(bytes);
    // Goes upwards, because each position counts the hyphens already inserted before it.
    for (const auto position : hyphen_positions) text.insert(position, 1, '-');
    return text;
}

}  // namespace velmora
