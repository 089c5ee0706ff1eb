#include "util/mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/file.h"
#include "util/fs.h"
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
/// those of its file system, names each mount by the id that the kernel gives a path's mount, and
/// says which mount each one is mounted on.
struct MountLine {
    std::uint64_t id;
    std::uint64_t parent;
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
        const auto parent = parse_unsigned<std::uint64_t>(fields[1]);
        if (!id || !parent) return std::nullopt;
        return MountLine{.id = *id,
                         .parent = *parent,
                         .point = unescape(fields[point]),
                         .options = std::string(fields[options]),
                         .fs_options = std::string(separator[from_separator_to_fs_options])};
    }
};

/// The id of the mount that a descriptor for the path is on, as /proc/self/fdinfo shows it.
Result<std::uint64_t> mount_id_of_descriptor(const char* path) {
    // A descriptor that only names the file: it can be had for what cannot be read, and its lookup
    // crosses onto the mount on top as any other does.
    const int fd = TRY(system_call([&] { return ::open(path, O_PATH | O_CLOEXEC); }));
    auto shown = read_file(fmt::format("/proc/self/fdinfo/{}", fd));
    ::close(fd);
    const auto info = TRY(std::move(shown));
    constexpr std::string_view key = "mnt_id:";
    const auto lines = split(info, "\n");
    const auto line = std::ranges::find_if(lines, [&](auto text) { return text.starts_with(key); });
    // Before Linux 3.15.
    if (line == lines.end()) return fail(std::errc::function_not_supported);
    return parse_unsigned<std::uint64_t>(trim(line->substr(key.size())));
}

/// The id of the mount that the path reaches, where the kernel tells it. statx(2) does since
/// Linux 5.8, unless a container's filter refuses the call, and /proc/self/fdinfo does where /proc
/// lets us see it.
std::optional<std::uint64_t> reached_mount(const char* path) {
    struct statx status{};
    const auto asked =
        system_action([&] { return ::statx(AT_FDCWD, path, 0, STATX_MNT_ID, &status); });
    if (asked && (status.stx_mask & STATX_MNT_ID) != 0) return status.stx_mnt_id;
    const auto described = mount_id_of_descriptor(path);
    if (described) return *described;
    return std::nullopt;
}

/// Whether `path` lies inside the directory `dir`, and is not that directory.
bool lies_under(std::string_view path, std::string_view dir) {
    const auto inner = components(path);
    const auto outer = components(dir);
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

/// Whether a path can reach the mount, by what the table says of it and of the mounts that it
/// stands on: nothing may be mounted on its root, nor on the way to it in the mount that it is
/// mounted on, and so on down to the mount of the process's root.
bool is_reached(const std::vector<MountLine>& table, const MountLine& mount) {
    if (std::ranges::any_of(table, [&](const MountLine& other) {
            return other.parent == mount.id && same_path(other.point, mount.point);
        })) {
        return false;
    }
    const MountLine* at = &mount;
    // Each step goes to another line; a table that went round in a circle would be no tree.
    for (std::size_t step = 0; step < table.size(); ++step) {
        const auto below = std::ranges::find(table, at->parent, &MountLine::id);
        // The mount that the process's root is on, which stands on what the table does not show.
        if (below == table.end() || &*below == at) return true;
        if (std::ranges::any_of(table, [&](const MountLine& other) {
                return other.parent == at->parent && lies_under(at->point, other.point);
            })) {
            return false;
        }
        at = &*below;
    }
    return false;
}

Result<std::vector<MountLine>> mount_table() {
    // As bytes: the kernel writes a mount point's name as it is, and a stick with a label in some
    // other encoding must not stop every store.
    const auto text = TRY(read_file("/proc/self/mountinfo"));
    std::vector<MountLine> table;
    for (const auto line : split(text, "\n")) {
        if (auto mount = MountLine::parse(line)) table.push_back(std::move(*mount));
    }
    return table;
}

/// The mount on top of `mount_point`, if that is where a mount is.
Result<std::optional<MountLine>> top_mount(const std::vector<MountLine>& table,
                                           const Path& mount_point) {
    const auto is_here = [&](const MountLine& mount) {
        return same_path(mount.point, mount_point.native());
    };
    // Then nothing can be mounted on top, and no more needs to be asked.
    if (std::ranges::none_of(table, is_here)) return std::nullopt;

    // The table also lists mounts at the same point that are hidden, under a mount on one of its
    // parents or slid in by propagation, and its order does not tell those from the one on top.
    // The kernel says which one a path reaches, where it may.
    if (const auto id = reached_mount(TRY(c_path(mount_point)))) {
        const auto top = std::ranges::find(table, *id, &MountLine::id);
        // Else the path lies inside a mount that is mounted further up.
        if (top == table.end() || !is_here(*top)) return std::nullopt;
        return *top;
    }
    // Where it cannot, the mounts' parents tell it.
    const auto top = std::ranges::find_if(
        table, [&](const MountLine& mount) { return is_here(mount) && is_reached(table, mount); });
    if (top == table.end()) return std::nullopt;
    return *top;
}

Result<std::optional<MountLine>> top_mount(const Path& mount_point) {
    return top_mount(TRY(mount_table()), mount_point);
}

/// The id of the mount that the path lies in, by the table alone: the one on top of the nearest
/// mount point on its way up.
Result<std::uint64_t> mount_holding(const std::vector<MountLine>& table, const Path& path) {
    for (Path at = TRY(util::canonical(path));; at = at.parent_path()) {
        if (const auto mount = TRY(top_mount(table, at))) return mount->id;
        // The process's root shows no mount of its own in a chroot.
        if (!at.has_relative_path()) return fail(std::errc::function_not_supported);
    }
}

}  // namespace

Result<std::optional<bool>> mount_readonly(const Path& path) {
    const auto mount = TRY(top_mount(path));
    if (!mount) return std::nullopt;
    return std::optional(has_option(mount->options, "ro") || has_option(mount->fs_options, "ro"));
}

Result<bool> same_mount(const Path& one, const Path& other) {
    const auto here = reached_mount(TRY(c_path(one)));
    const auto there = reached_mount(TRY(c_path(other)));
    if (here && there) return *here == *there;
    // Where the kernel cannot say, the table can.
    const auto table = TRY(mount_table());
    return TRY(mount_holding(table, one)) == TRY(mount_holding(table, other));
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
        const auto call = [&] { return ::mount(nullptr, target, nullptr, all, nullptr); };
        // The way back is the one thing that a held signal waits for.
        return access == Access::ReadOnly ? system_action_to_end(call) : system_action(call);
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
