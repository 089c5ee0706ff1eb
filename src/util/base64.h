// Base64 (RFC 4648) in the three dialects that our formats use.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace velmora::base64 {

enum class Dialect {
    /// Padded. A reader ignores whitespace around the text, and the spare bits of its last digit.
    Standard,
    /// Padded, and a reader accepts only the very text that `encode` writes.
    Strict,
    /// The URL-safe alphabet without padding, read strictly.
    Url,
};

std::string encode(ByteView bytes, Dialect dialect = Dialect::Standard);

Result<Bytes> decode(std::string_view text, Dialect dialect = Dialect::Standard);

}  // namespace velmora::base64
