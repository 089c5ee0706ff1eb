#include "util/mount.h"

#include <sys/mount.h>

#include <algorithm>
#include <ranges>

#include "util/file.h"
#include "util/syscall.h"
#include "util/text.h"

namespace velmora::util {
namespace {

// The access-time options are missing on purpose: a remount that names none of them keeps them all.
constexpr std::pair<std::string_view, unsigned long> carried_options[] = {
    {"nosuid", MS_NOSUID},     {"nodev", MS_NODEV},   {"noexec", MS_NOEXEC},
    {"sync", MS_SYNCHRONOUS},  {"mand", MS_MANDLOCK}, {"nosymfollow", MS_NOSYMFOLLOW},
    {"lazytime", MS_LAZYTIME},
};

bool has_option(std::string_view options, std::string_view option) {
    return std::ranges::count(split(options, ","), option) != 0;
}

}  // namespace

Result<std::optional<bool>> mount_readonly(const Path& path) {
    constexpr std::size_t mount_point = 1;
    constexpr std::size_t options = 3;

    // As bytes: the kernel writes a mount point's name as it is, and a stick with a label in some
    // other encoding must not stop every store. The last line for a path is the mount on top,
    // which is the one that we write to and that a remount reaches.
    const auto table = TRY(read_file("/proc/mounts"));
    const auto lines = split(table, "\n");
    for (const auto line : std::views::reverse(lines)) {
        const auto fields = split(line, " ");
        if (fields.size() > options && same_path(fields[mount_point], path.native())) {
            return std::optional(has_option(fields[options], "ro"));
        }
    }
    return std::nullopt;
}

Result<MountFlags> mount_flags(const Path& mount_point) {
    constexpr std::size_t place = 4;
    constexpr std::size_t options = 5;

    // This table, unlike /proc/mounts, tells the options of a mount from those of its file system.
    // The last line for a path is the mount on top, which is the one that a remount reaches.
    const auto table = TRY(read_file("/proc/self/mountinfo"));
    const auto lines = split(table, "\n");
    for (const auto line : std::views::reverse(lines)) {
        const auto fields = split(line, " ");
        if (fields.size() <= options || !same_path(fields[place], mount_point.native())) continue;

        const auto of_mount = fields[options];
        const auto of_file_system = fields.back();
        unsigned long flags = 0;
        for (const auto& [option, flag] : carried_options) {
            if (has_option(of_mount, option) || has_option(of_file_system, option)) flags |= flag;
        }
        // A read-only view of a writable file system. Only the view may change: the way back would
        // otherwise make the file system read-only for everyone who has it mounted.
        if (has_option(of_mount, "ro") && has_option(of_file_system, "rw")) flags |= MS_BIND;
        return MountFlags{flags};
    }
    return fail(std::errc::invalid_argument);
}

Result<> remount(const Path& mount_point, MountFlags flags, Access access) {
    unsigned long all = MS_REMOUNT | std::to_underlying(flags);
    if (access == Access::ReadOnly) all |= MS_RDONLY;
    const char* target = TRY(c_path(mount_point));
    return system_action([&] { return ::mount(nullptr, target, nullptr, all, nullptr); });
}

Result<> mount_squashfs(const Path& device, const Path& mount_point) {
    const char* source = TRY(c_path(device));
    const char* target = TRY(c_path(mount_point));
    return system_action([&] { return ::mount(source, target, "squashfs", MS_RDONLY, nullptr); });
}

}  // namespace velmora::util
