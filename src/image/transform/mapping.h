// The routines that put a loop device, and a device-mapper device, on top of an image.
#pragma once

#include <functional>
#include <string_view>

#include "block_temp/dm.h"
#include "block_temp/loop.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora::image {

/// Puts a regular file on a read-only loop device.
Result<BlockTempLoopDev> attach_loop(const Path& file, LoopExtent extent = {});

}  // namespace velmora::image

namespace velmora::transform {

struct Mapping {
    /// Follows the image's file name in the name of the device.
    std::string_view name_suffix;
    /// Makes the table, given the block device that holds the image.
    std::function<DmTable(const Path& device)> table;
    /// Whether an error also says which stage it came from.
    bool names_stages = false;
};

/// Maps a block device, or a regular file by way of a loop device, and gives the node of the new
/// device. Either all the devices stay, or none.
Result<Path> map_device(const Path& image, const Mapping& mapping);

}  // namespace velmora::transform
