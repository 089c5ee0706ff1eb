#include "image/transform/mapping.h"

#include <optional>

#include "image/transform/transform.h"
#include "util/fs.h"

namespace velmora::image {

Result<BlockTempLoopDev> attach_loop(const Path& file, LoopExtent extent) {
    TRY(transform::regular_file_size(file));
    return BlockTempLoopDev::attach(file, extent);
}

}  // namespace velmora::image

namespace velmora::transform {
namespace {

Result<std::optional<BlockTempLoopDev>> attach_unless_block_device(const Path& image) {
    if (TRY(util::metadata_context(image)).type == FileType::BlockDevice) return std::nullopt;
    return TRY(image::attach_loop(image));
}

Result<Path> create_device(const std::string& name, const DmTable& table) {
    auto device = TRY(BlockTempDm::activate(name, table));
    auto node = TRY(block_temp::dm_device_node(name));
    if (!util::exists(node)) return fail("Mapper device node does not exist");
    device.keep();
    return node;
}

}  // namespace

Result<Path> map_device(const Path& image, const Mapping& mapping) {
    auto attached = attach_unless_block_device(image);
    if (mapping.names_stages && !attached) {
        return fail(
            std::move(attached).error().context("Failed to map '{}' as loop device", image));
    }
    auto loop = TRY(std::move(attached));

    const auto name = util::file_name(image).value_or("").append(mapping.name_suffix);
    auto node = create_device(name, mapping.table(loop ? loop->path() : image));
    if (node && loop) loop->keep();
    if (mapping.names_stages) return std::move(node).context("Failed to map DM '{}'", name);
    return node;
}

}  // namespace velmora::transform
