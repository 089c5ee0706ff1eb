/*
 * Converts between bytes and hex digits, two digits to a byte with the high half first. Both
 * decoders size their buffer and leave the checks of length and digits to one helper, which
 * reports the first bad character with its position.
 */
#include "util/hex.h"

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace velmora::hex {
namespace {

std::optional<unsigned> value_of(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return std::nullopt;
}

Result<> decode_into(std::string_view text, ByteSpan bytes) {
    if (text.size() % 2 != 0) return fail("Odd number of digits");
    if (text.size() / 2 != bytes.size()) return fail("Invalid string length");
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto value = value_of(text[i]);
        if (!value) {
            return fail("Invalid character {} at position {}",
                        util::quoted_character(text.substr(i)), i);
        }
        // Shifts the earlier digit up and adds the new one, so the bytes must start at zero: "4a"
        // gives 4, then 4 * 16 + 10 = 74.
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] * 16U + *value);
    }
    return {};
}

}  // namespace

std::string encode(ByteView bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text += digits[byte / 16U];
        text += digits[byte % 16U];
    }
    return text;
}

bool is_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return value_of(c).has_value(); });
}

Result<Bytes> decode(std::string_view text) {
    // Halving rounds an odd length down, but decode_into refuses such a text before it writes
    // anything.
    Bytes bytes(text.size() / 2);
    TRY(decode_into(text, bytes));
    return bytes;
}

Result<Hash> decode_hash(std::string_view text) {
    Hash hash{};
    TRY(decode_into(text, hash));
    return hash;
}

}  // namespace velmora::hex
