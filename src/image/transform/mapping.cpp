#include "image/transform/mapping.h"

#include "util/file.h"
#include "util/fs.h"

namespace velmora::image {
namespace {

constexpr std::uint64_t page_size = 4096;

Result<std::uint64_t> block_device_size(const Path& device) {
    auto node = TRY(File::open_at_once(device), "Failed to open '{}'", device);
    return TRY(node.seek_to_end(), "Failed to find the size of '{}'", device);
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
    if (is_device && extent.offset == 0 &&
        extent.size_limit >= TRY(block_device_size(region.path))) {
        return region.path;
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

Result<Path> create_device(const std::string& name, const DmTable& table, BlockTempStack& devices) {
    auto device = TRY(BlockTempDm::activate(name, table));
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
    auto node = create_device(name, mapping.table(TRY(std::move(data))), made);
    if (node) devices.push(std::move(made));
    if (mapping.names_stages) return std::move(node).context("Failed to map DM '{}'", name);
    return node;
}

}  // namespace velmora::transform
