// How bytes stand in a JWE and in its keys: as unpadded base64url.
#pragma once

#include "util/base64.h"
#include "util/record.h"

namespace velmora::jwe {

inline std::string encode(ByteView bytes) { return base64::encode(bytes, base64::Dialect::Url); }

inline Result<Bytes> decode(std::string_view text) {
    return base64::decode(text, base64::Dialect::Url);
}

inline record::Read<Bytes> read_bytes(const json::Value& value) {
    return record::parsed(value, decode);
}

}  // namespace velmora::jwe
