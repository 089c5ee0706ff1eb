#include "image/transform/mapping.h"

#include "util/file.h"
#include "util/fs.h"

namespace velmora::image {
namespace {

constexpr std::uint64_t page_size = 4096;

/// Whether a loop device over the region is needed at all.
Result<bool> is_part_of(File& device, const Path& path, LoopExtent extent) {
    const auto size = TRY(device.seek_to_end(), "Failed to find the size of '{}'", path);
    return extent.offset != 0 || extent.size_limit < size;
}

}  // namespace

Result<BlockTempLoopDev> attach_loop(const Path& file, LoopExtent extent) {
    TRY(transform::regular_file_size(file));
    return BlockTempLoopDev::attach(file, extent);
}

Result<Path> device_for(const MappedRegion& region, BlockTempStack& devices) {
    // A device has whole sectors, and squashfs reads whole blocks of its own: a file system that
    // ends inside a page is readable only from a device that goes on to the end of that page.
    const auto pages = (region.size + page_size - 1) / page_size;
    const LoopExtent extent{region.offset, pages * page_size};

    const bool is_device = TRY(util::metadata_context(region.path)).type == FileType::BlockDevice;
    if (is_device) {
        auto device = TRY(File::open_at_once(region.path), "Failed to open '{}'", region.path);
        if (!TRY(is_part_of(device, region.path, extent))) return region.path;
        if (region.verified && !TRY(LoopDevice::reads_directly(device, extent.offset))) {
            return fail(
                "Cannot read '{}' from byte {} through a loop device: that passes dm-verity's read "
                "errors on only from the start of a {}-byte block, and elsewhere reads refused "
                "blocks as zeros",
                region.path, extent.offset, TRY(device.logical_block_size()));
        }
    }
    auto loop = TRY(is_device ? BlockTempLoopDev::attach(region.path, extent)
                              : attach_loop(region.path, extent));
    Path path = loop.path();
    devices.push(std::move(loop));
    return path;
}

}  // namespace velmora::image

namespace velmora::transform {
namespace {

Result<Path> create_device(const std::string& name, const Mapping& mapping, const Path& data,
                           BlockTempStack& devices) {
    auto device = TRY(BlockTempDm::activate(name, TRY(mapping.table(data))));
    auto node = TRY(block_temp::dm_device_node(name));
    if (!util::exists(node)) return fail("Mapper device node does not exist");
    devices.push(std::move(device));
    return node;
}

}  // namespace

Result<Path> map_device(const MappedRegion& region, const Mapping& mapping,
                        BlockTempStack& devices) {
    BlockTempStack made;
    auto data = image::device_for(region, made);
    if (mapping.names_stages && !data) {
        return fail(
            std::move(data).error().context("Failed to map '{}' as loop device", region.path));
    }

    const auto name = util::file_name(region.path).value_or("").append(mapping.name_suffix);
    auto node = create_device(name, mapping, TRY(std::move(data)), made);
    if (node) devices.push(std::move(made));
    if (mapping.names_stages) return std::move(node).context("Failed to map DM '{}'", name);
    return node;
}

}  // namespace velmora::transform
