// Mounting a VIF file as a read-only squashfs.
#pragma once

#include "image/record.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora::image {

/// Creates `mount_path` if it is missing. A failure leaves neither that nor a device behind.
Result<> mount_plain(const Path& file, const Path& mount_path);

/// Maps the record's transforms, last first, and mounts what comes out. A failure leaves no device
/// behind, nor the directory if this call made it.
Result<> mount_with_record(const Path& file, const ImageRecord& record, const Path& mount_path);

}  // namespace velmora::image
