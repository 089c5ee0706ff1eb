// How hashes, byte strings and sizes stand in our JSON records: always as strings, so that no
// reader can round a size to a double.
#pragma once

#include <cstdint>

#include "util/hex.h"
#include "util/record.h"
#include "util/text.h"

namespace velmora::field_codec {

inline json::Value hash_to_hex(const Hash& hash) { return hex::encode(hash); }

inline record::Read<Hash> hash_from_hex(const json::Value& value) {
    return record::parsed(value, hex::decode_hash);
}

inline json::Value bytes_to_hex(ByteView bytes) { return hex::encode(bytes); }

inline record::Read<Bytes> bytes_from_hex(const json::Value& value) {
    return record::parsed(value, hex::decode);
}

inline json::Value u64_to_string(std::uint64_t number) { return std::to_string(number); }

inline record::Read<std::uint64_t> u64_from_string(const json::Value& value) {
    return record::parsed(value, util::parse_unsigned<std::uint64_t>);
}

}  // namespace velmora::field_codec
