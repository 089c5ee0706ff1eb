// The mount table, mounting and remounting.
#pragma once

#include <optional>

#include "util/error.h"
#include "util/path.h"

namespace velmora::util {

/// Nothing if `path` is not a mount point, else whether the mount on top of it, which is the one
/// that a path there reaches, is read-only or shows a read-only file system.
Result<std::optional<bool>> mount_readonly(const Path& path);

/// Whether the two paths lie in the same mount, so that a remount of the one reaches the other.
Result<bool> same_mount(const Path& one, const Path& other);

/// What a remount has to be told to leave the mount as it was found, read-only aside.
struct MountFlags {
    /// The options that a remount clears unless it is told them again.
    unsigned long flags;
    /// A writable view of a read-only file system, which goes back to being just that.
    bool writable_view;
};

/// Those of the mount on top, the one that a remount reaches. Fails if nothing is mounted there.
Result<MountFlags> mount_flags(const Path& mount_point);

enum class Access { ReadOnly, ReadWrite };

Result<> remount(const Path& mount_point, MountFlags flags, Access access);

/// Read-only.
Result<> mount_squashfs(const Path& device, const Path& mount_point);

}  // namespace velmora::util
