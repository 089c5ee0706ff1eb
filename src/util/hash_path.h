// The two-way rule between a hash and its place in a sharded tree.
#pragma once

#include "util/bytes.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora::util {

/// One directory for each of the first `levels` bytes, then a file named by the others:
/// "4a/7e…" for one level.
Path blob_path_for_hash(const Hash& hash, std::size_t levels);

/// Takes in as many parent directories as it needs to complete the hash.
Result<Hash> hash_from_blob_path(const Path& path);

}  // namespace velmora::util
