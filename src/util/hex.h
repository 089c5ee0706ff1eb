// Hexadecimal: written in lower case, read in either.
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace velmora::hex {

std::string encode(ByteView bytes);

/// Whether every character is a hex digit, however many there are.
bool is_digits(std::string_view text);

Result<Bytes> decode(std::string_view text);

/// Exactly 64 digits.
Result<Hash> decode_hash(std::string_view text);

}  // namespace velmora::hex
