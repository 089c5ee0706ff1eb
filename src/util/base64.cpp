#include "util/base64.h"

#include "util/text.h"

namespace velmora::base64 {
namespace {

constexpr unsigned digit_bits = 6;

std::string_view alphabet_of(Dialect dialect) {
    return dialect == Dialect::Url
               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

/// A queue of bits that goes in and comes out in groups of different widths.
class BitQueue {
public:
    void push(std::size_t value, unsigned width) {
        bits_ = bits_ << width | value;
        size_ += width;
    }

    std::size_t pop(unsigned width) {
        size_ -= width;
        return bits_ >> size_ & ((1U << width) - 1);
    }

    [[nodiscard]] unsigned size() const { return size_; }

private:
    std::size_t bits_ = 0;
    unsigned size_ = 0;
};

}  // namespace

std::string encode(ByteView bytes, Dialect dialect) {
    const auto alphabet = alphabet_of(dialect);
    std::string text;
    BitQueue queue;
    for (const std::uint8_t byte : bytes) {
        queue.push(byte, 8);
        while (queue.size() >= digit_bits) text += alphabet[queue.pop(digit_bits)];
    }
    if (queue.size() > 0) {
        queue.push(0, digit_bits - queue.size());
        text += alphabet[queue.pop(digit_bits)];
    }
    while (dialect != Dialect::Url && text.size() % 4 != 0) text += '=';
    return text;
}

Result<Bytes> decode(std::string_view text, Dialect dialect) {
    if (dialect == Dialect::Standard) text = util::trim(text);
    if (dialect != Dialect::Url) {
        if (text.size() % 4 != 0) return fail("Invalid Base64 length or padding");
        for (int i = 0; i < 2 && text.ends_with('='); ++i) text.remove_suffix(1);
    }

    const auto alphabet = alphabet_of(dialect);
    Bytes bytes;
    BitQueue queue;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto value = alphabet.find(text[i]);
        if (value == std::string_view::npos) return fail("Invalid Base64 symbol at offset {}", i);
        queue.push(value, digit_bits);
        if (queue.size() >= 8) bytes.push_back(static_cast<std::uint8_t>(queue.pop(8)));
    }
    if (queue.size() == digit_bits) return fail("Invalid Base64 length");
    if (dialect != Dialect::Standard && queue.pop(queue.size()) != 0) {
        return fail("Invalid last Base64 symbol");
    }
    return bytes;
}

}  // namespace velmora::base64
