#include "util/mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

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

bool is_octal(char c) { return c >= '0' && c <= '7'; }

/// The kernel writes a blank, a tab, a newline and a backslash in a name as a backslash and three
/// octal digits, so that the table stays one mount a line and one field a word.
std::string unescape(std::string_view field) {
    std::string name;
    name.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto code = field.substr(i + 1, 3);
        if (field[i] == '\\' && code.size() == 3 && std::ranges::all_of(code, is_octal)) {
            name.push_back(static_cast<char>(((code[0] - '0') << 6) | ((code[1] - '0') << 3) |
                                             (code[2] - '0')));
            i += code.size();
        } else {
            name.push_back(field[i]);
        }
    }
    return name;
}

/// One line of /proc/self/mountinfo. Unlike /proc/mounts, it tells the options of a mount from
/// those of its file system, and names each mount by the id that statx(2) gives.
struct MountLine {
    std::uint64_t id;
    std::string point;
    std::string options;
    std::string fs_options;

    static std::optional<MountLine> parse(std::string_view line) {
        // id parent device root point options [optional...] - type source fs-options
        constexpr std::size_t point = 4;
        constexpr std::size_t options = 5;
        constexpr std::size_t optional = 6;
        const auto fields = split(line, " ");
        if (fields.size() < optional) return std::nullopt;
        const auto separator = std::find(fields.begin() + optional, fields.end(), "-");
        constexpr std::ptrdiff_t from_separator_to_fs_options = 3;
        if (fields.end() - separator <= from_separator_to_fs_options) return std::nullopt;
        const auto id = parse_unsigned<std::uint64_t>(fields[0]);
        if (!id) return std::nullopt;
        return MountLine{.id = *id,
                         .point = unescape(fields[point]),
                         .options = std::string(fields[options]),
                         .fs_options = std::string(separator[from_separator_to_fs_options])};
    }
};

/// The mount that the path reaches. Only the kernel can say which one that is: the table also
/// lists mounts at the same point that are hidden, under a mount on one of its parents or slid
/// in by propagation, and neither its order nor its parent ids tell those from the one on top.
Result<std::uint64_t> reached_mount(const Path& path) {
    const char* name = TRY(c_path(path));
    struct statx status{};
    TRY(system_action([&] { return ::statx(AT_FDCWD, name, 0, STATX_MNT_ID, &status); }));
    if ((status.stx_mask & STATX_MNT_ID) == 0) return fail(std::errc::function_not_supported);
    return status.stx_mnt_id;
}

/// The mount on top of `mount_point`, if that is where a mount is.
Result<std::optional<MountLine>> top_mount(const Path& mount_point) {
    const auto id = TRY(reached_mount(mount_point));
    // As bytes: the kernel writes a mount point's name as it is, and a stick with a label in some
    // other encoding must not stop every store.
    const auto table = TRY(read_file("/proc/self/mountinfo"));
    for (const auto line : split(table, "\n")) {
        auto mount = MountLine::parse(line);
        if (mount && mount->id == id) {
            // Else the path lies inside a mount that is mounted further up.
            if (!same_path(mount->point, mount_point.native())) break;
            return mount;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<std::optional<bool>> mount_readonly(const Path& path) {
    const auto mount = TRY(top_mount(path));
    if (!mount) return std::nullopt;
    return std::optional(has_option(mount->options, "ro") || has_option(mount->fs_options, "ro"));
}

Result<MountFlags> mount_flags(const Path& mount_point) {
    const auto mount = TRY(top_mount(mount_point));
    if (!mount) return fail(std::errc::invalid_argument);

    unsigned long flags = 0;
    for (const auto& [option, flag] : carried_options) {
        if (has_option(mount->options, option) || has_option(mount->fs_options, option)) {
            flags |= flag;
        }
    }
    // A read-only view of a writable file system. Only the view may change: the way back would
    // otherwise make the file system read-only for everyone who has it mounted.
    const bool view_readonly = has_option(mount->options, "ro");
    const bool fs_readonly = has_option(mount->fs_options, "ro");
    if (view_readonly && !fs_readonly) flags |= MS_BIND;
    return MountFlags{.flags = flags, .writable_view = !view_readonly && fs_readonly};
}

Result<> remount(const Path& mount_point, MountFlags flags, Access access) {
    const char* target = TRY(c_path(mount_point));
    const auto remount_with = [&](unsigned long more) {
        const unsigned long all = MS_REMOUNT | flags.flags | more;
        return system_action([&] { return ::mount(nullptr, target, nullptr, all, nullptr); });
    };
    if (access == Access::ReadWrite) return remount_with(0);
    TRY(remount_with(MS_RDONLY));
    // Making the file system read-only made the view so as well; it was not before.
    if (flags.writable_view) return remount_with(MS_BIND);
    return {};
}

Result<> mount_squashfs(const Path& device, const Path& mount_point) {
    const char* source = TRY(c_path(device));
    const char* target = TRY(c_path(mount_point));
    return system_action([&] { return ::mount(source, target, "squashfs", MS_RDONLY, nullptr); });
}

}  // namespace velmora::util
