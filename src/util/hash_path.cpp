/*
 * Writes a hash as nested two-digit directories and a file name, and reads it back by joining path
 * components from the end.
 */
#include "util/hash_path.h"

#include "util/hex.h"

namespace velmora::util {

// `levels` must not exceed the size of the hash, or subspan would reach past its end.
Path blob_path_for_hash(const Hash& hash, std::size_t levels) {
    const ByteView bytes = hash;
    Path path;
    for (std::size_t i = 0; i < levels; ++i) path /= hex::encode(bytes.subspan(i, 1));
    return path / hex::encode(bytes.subspan(levels));
}

Result<Hash> hash_from_blob_path(const Path& path) {
    const auto parts = components(path.native());
    if (parts.empty()) return fail(ErrorKind::InvalidData);

    std::string digits(parts.back());
    // Stops at 64 digits, so directories above the shards are never looked at.
    for (auto parent = parts.rbegin() + 1; digits.size() < 2 * sizeof(Hash); ++parent) {
        if (parent == parts.rend() || parent->size() != 2) break;
        digits.insert(0, *parent);
    }
    auto hash = hex::decode_hash(digits);
    if (!hash) return fail(ErrorKind::InvalidData);
    return hash;
}

}  // namespace velmora::util
