#include "image/mount.h"

#include <ranges>

#include "fs_temp/fs_temp.h"
#include "image/transform/mapping.h"
#include "image/transform/transform.h"
#include "util/fs.h"
#include "util/mount.h"

namespace velmora::image {
namespace {

Result<FsTempDir> prepare_mount_dir(const Path& path) {
    auto dir = TRY(FsTempDir::create(path), "Failed to create mount path '{}'", path);
    if (!util::is_directory(path)) return fail("Mount path '{}' is not a directory", path);
    return dir;
}

Result<> mount_device(const Path& device, const Path& mount_path) {
    const auto mounted = util::mount_squashfs(device, mount_path);
    if (!mounted) return fail(mounted.error().by_name());
    return {};
}

Result<Path> block_device_for(const MappedRegion& region) {
    if (TRY(util::metadata_context(region.path)).type == FileType::BlockDevice) return region.path;
    auto loop =
        TRY(attach_loop(region.path, {region.offset, region.size}), "Failed to create loopdev");
    loop.keep();
    return loop.path();
}

}  // namespace

Result<> mount_plain(const Path& file, const Path& mount_path) {
    TRY(transform::regular_file_size(file));
    auto dir = TRY(prepare_mount_dir(mount_path));
    auto loop = TRY(attach_loop(file), "Failed to create loopdev");
    TRY(mount_device(loop.path(), mount_path), "Failed to mount '{}'", loop.path());
    loop.keep();
    dir.keep();
    return {};
}

Result<> mount_with_record(const Path& file, const ImageRecord& record, const Path& mount_path) {
    const auto size = TRY(transform::regular_file_size(file));
    auto dir = TRY(prepare_mount_dir(mount_path));

    MappedRegion region{.path = file, .size = size};
    for (const TransformSpec& entry : std::views::reverse(record.vitals.transforms)) {
        const Transform* transform = transform::registry(entry.type);
        if (transform == nullptr) return fail("Unknown tranform type: '{}'", entry.type);
        region = TRY(transform->map(entry.info_text(), region.path));
    }

    const Path device = TRY(block_device_for(region));
    TRY(mount_device(device, mount_path), "Failed to mount {}", device);
    dir.keep();
    return {};
}

}  // namespace velmora::image
