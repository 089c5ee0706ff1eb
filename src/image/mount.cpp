#include "image/mount.h"

#include <algorithm>
#include <vector>

#include "block_temp/stack.h"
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

/// Whether the entry at `at` was the first to encode anything, and so read the source.
bool reads_source(const std::vector<TransformSpec>& entries, std::size_t at) {
    return !entries[at].came_with_source() && (at == 0 || entries[at - 1].came_with_source());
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
    BlockTempStack devices;

    MappedRegion region{.path = file, .size = size};
    const auto& entries = record.vitals.transforms;
    for (std::size_t at = entries.size(); at-- > 0;) {
        const Transform* transform = transform::registry(entries[at].type);
        if (transform == nullptr) return fail("Unknown tranform type: '{}'", entries[at].type);
        region = TRY(transform->map(entries[at].info_text(), region, devices));
        // A mapping may show more than was encoded: dm-verity pads what it protects to whole
        // blocks, and keeps only the padded size. The record has the size of the source.
        if (reads_source(entries, at)) {
            region.size = std::min(region.size, record.origin.srcFilesize);
        }
    }

    const Path device = TRY(device_for(region, devices), "Failed to create loopdev");
    TRY(mount_device(device, mount_path), "Failed to mount {}", device);
    devices.keep();
    dir.keep();
    return {};
}

}  // namespace velmora::image
