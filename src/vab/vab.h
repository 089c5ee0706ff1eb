// The reader of VAB archives: bundles made elsewhere, in which we only look for one entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.h"
#include "util/path.h"

namespace velmora {

struct VabEntry {
    std::string name;
    /// From the start of the file.
    std::int64_t offset;
    /// As the index has it, which may be negative.
    std::int64_t size;
};

struct VabArchive {
    File file;
    /// In the order of the index.
    std::vector<VabEntry> entries;
};

/// Nothing if the file cannot be opened or is not a valid archive.
std::optional<VabArchive> vab_open(const Path& path);

/// The same for an archive of `size` bytes that starts at `base` in an open file.
std::optional<VabArchive> vab_open_fd(File file, std::int64_t base, std::uint64_t size);

/// The last entry of that name, or null.
const VabEntry* vab_find(const VabArchive& archive, std::string_view name);

namespace vab {

/// The entry that holds the file system image, or null.
const VabEntry* find_layer(const VabArchive& archive);

}  // namespace vab
}  // namespace velmora
