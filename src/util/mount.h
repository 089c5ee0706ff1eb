// The mount table, mounting and remounting.
#pragma once

#include <optional>

#include "util/error.h"
#include "util/path.h"

namespace velmora::util {

/// Nothing if `path` is not a mount point, else whether the mount on top of it is read-only.
/// The kernel's escapes are not undone, so a path with a blank in it is never found.
Result<std::optional<bool>> mount_readonly(const Path& path);

/// The options that a remount clears unless it is told them again.
enum class MountFlags : unsigned long {};

Result<MountFlags> mount_flags(const Path& mount_point);

enum class Access { ReadOnly, ReadWrite };

Result<> remount(const Path& mount_point, MountFlags flags, Access access);

/// Read-only.
Result<> mount_squashfs(const Path& device, const Path& mount_point);

}  // namespace velmora::util
