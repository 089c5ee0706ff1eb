// The routines that put a loop device, and a device-mapper device, on top of an image.
#pragma once

#include <functional>
#include <string_view>

#include "block_temp/dm.h"
#include "block_temp/loop.h"
#include "block_temp/stack.h"
#include "image/transform/transform.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora::image {

/// Puts a regular file on a read-only loop device.
Result<BlockTempLoopDev> attach_loop(const Path& file, LoopExtent extent = {});

/// A block device that shows the region from its start: the device itself when the region is all
/// of it, else a read-only loop device over the region, which goes on top of `devices`.
Result<Path> device_for(const MappedRegion& region, BlockTempStack& devices);

}  // namespace velmora::image

namespace velmora::transform {

struct Mapping {
    /// Follows the image's file name in the name of the device.
    std::string_view name_suffix;
    /// Makes the table, given the block device that holds the image.
    std::function<Result<DmTable>(const Path& device)> table;
    /// Whether an error also says which stage it came from.
    bool names_stages = false;
};

/// Maps the image in `region` and gives the node of the new device. The devices that it takes go
/// on top of `devices`, all of them or, on failure, none.
Result<Path> map_device(const MappedRegion& region, const Mapping& mapping,
                        BlockTempStack& devices);

}  // namespace velmora::transform
