#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/syscall.h"
#include "util/text.h"

namespace velmora::util {
namespace {

Result<Metadata> examine(const Path& path, int flags) {
    const char* name = TRY(c_path(path));
    struct stat status{};
    TRY(system_action([&] { return ::fstatat(AT_FDCWD, name, &status, flags); }));
    return Metadata(status);
}

/// Whether the kernel lets this process act as the owner of any file.
bool may_override_owners() {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    constexpr unsigned bits = 32;
    // Where that cannot be told, the kernel decides at the step itself.
    if (::syscall(SYS_capget, &header, data.data()) != 0) return true;
    return (data[CAP_FOWNER / bits].effective & (1U << (CAP_FOWNER % bits))) != 0;
}

/// Whether the directory keeps its entries, and its own place, as an append-only or immutable one
/// does. Its flags are asked for where it can be opened, else statx(2) tells them where the file
/// system and a container's filter let it; where neither can, it is taken to have none. A link to
/// a directory is followed, as the entries that it leads to are the ones that would move.
bool is_held_in_place(const char* dir) {
    if (const auto opened = File::open(Path(dir))) {
        if (const auto flags = opened->inode_flags()) {
            return (*flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
        }
    }
    struct statx status{};
    if (::statx(AT_FDCWD, dir, 0, 0, &status) != 0) return false;
    constexpr auto held = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    return (status.stx_attributes & status.stx_attributes_mask & held) != 0;
}

bool has_type(const Result<Metadata>& found, FileType type) { return found && found->type == type; }

Result<> act_on(const Path& path, int (*call)(const char*)) {
    const char* name = TRY(c_path(path));
    return system_action([&] { return call(name); });
}

template <class Call>
Result<> act_on(const Path& first, const Path& second, Call call) {
    const char* a = TRY(c_path(first));
    const char* b = TRY(c_path(second));
    return system_action([&] { return call(a, b); });
}

FileType type_of(const Path& dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return file_type_of(static_cast<mode_t>(DTTOIF(entry.d_type)));
    const auto found = symlink_metadata(dir / entry.d_name);
    return found ? found->type : FileType::Other;
}

void walk_into(const Path& dir, const Path& excluded, std::vector<Path>& files) {
    const auto entries = read_dir(dir);
    if (!entries) return;
    for (const auto& entry : *entries) {
        Path path = dir / entry.name;
        if (path.native() == excluded.native()) continue;
        if (entry.type == FileType::Directory) {
            walk_into(path, excluded, files);
        } else {
            files.push_back(std::move(path));
        }
    }
}

}  // namespace

Result<Metadata> metadata(const Path& path) { return examine(path, 0); }

Result<Metadata> symlink_metadata(const Path& path) { return examine(path, AT_SYMLINK_NOFOLLOW); }

Result<Metadata> metadata_context(const Path& path) {
    return metadata(path).context("Failed to read metadata for {}", path);
}

Result<std::optional<Metadata>> metadata_if_exists(const Path& path) {
    const auto found = metadata(path);
    if (found) return *found;
    using enum std::errc;
    for (const auto dead_end : {no_such_file_or_directory, not_a_directory, filename_too_long,
                                too_many_symbolic_link_levels}) {
        if (found.error().is(dead_end)) return std::nullopt;
    }
    return fail(found.error());
}

bool exists(const Path& path) { return metadata(path).has_value(); }
bool is_directory(const Path& path) { return has_type(metadata(path), FileType::Directory); }
bool is_regular_file(const Path& path) { return has_type(metadata(path), FileType::Regular); }
bool is_symlink(const Path& path) { return has_type(symlink_metadata(path), FileType::Symlink); }

namespace {

/// Has `call` fill a buffer that it says how large to make, again if it has grown in between.
template <class Call>
Result<std::string> read_sized(Call call) {
    for (;;) {
        const auto size = TRY(system_call([&] { return call(nullptr, 0); }));
        std::string buffer(static_cast<std::size_t>(size), '\0');
        const auto filled = system_call([&] { return call(buffer.data(), buffer.size()); });
        if (!filled && filled.error().is(std::errc::result_out_of_range)) continue;
        buffer.resize(static_cast<std::size_t>(TRY(filled)));
        return buffer;
    }
}

}  // namespace

Result<std::vector<ExtendedAttribute>> extended_attributes(const Path& path) {
    const char* name = TRY(c_path(path));
    auto names =
        read_sized([&](char* list, std::size_t size) { return ::listxattr(name, list, size); });
    if (!names && names.error().is(std::errc::operation_not_supported)) return {};
    const std::string list = TRY(std::move(names));
    std::vector<ExtendedAttribute> attributes;
    for (const auto key : split(list, std::string_view("\0", 1))) {
        if (key.empty()) continue;
        const std::string attribute(key);
        auto value = read_sized([&](char* buffer, std::size_t size) {
            return ::getxattr(name, attribute.c_str(), buffer, size);
        });
        // Removed since it was listed.
        if (!value && value.error().is(std::errc::no_message_available)) continue;
        attributes.push_back({attribute, TRY(std::move(value))});
    }
    return attributes;
}

Result<> check_writable(const Path& path) {
    return act_on(path, [](const char* name) {
        // The C library asks with the call of Linux 5.8, and falls back to the older one where
        // that is missing, but not where a container's filter refuses it, with EPERM or whatever
        // else it answers. The older call checks the real ids, which are the effective ones unless
        // the program is setuid; a file that really may not be written, such as an immutable one,
        // fails it too.
        const int answer = ::faccessat(AT_FDCWD, name, W_OK, AT_EACCESS);
        if (answer == 0) return answer;
        const int error = errno;
        if (!is_not_allowed_here(fail(static_cast<std::errc>(error)).error()) ||
            ::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
            errno = error;
            return answer;
        }
        return static_cast<int>(::syscall(SYS_faccessat, AT_FDCWD, name, W_OK));
    });
}

Result<> check_entries_movable(const Path& dir) {
    const Path named = or_working_dir(dir);
    if (is_held_in_place(TRY(c_path(named)))) {
        return fail(std::errc::operation_not_permitted);
    }
    return {};
}

Result<> check_movable(const Path& entry) {
    const auto dir = metadata(entry.parent_path());
    const auto own = symlink_metadata(entry);
    if (!dir || !own) return {};
    TRY(check_entries_movable(entry.parent_path()));
    if (own->type == FileType::Directory) TRY(check_entries_movable(entry));
    if ((dir->special_bits & S_ISVTX) == 0) return {};
    const uid_t self = ::geteuid();
    if (self == dir->owner || self == own->owner || may_override_owners()) return {};
    return fail(std::errc::operation_not_permitted);
}

namespace {

/// What realpath(3) gives, walked one name at a time. The C library checks that a name before ".."
/// is a directory with the access check of Linux 5.8, which a container's filter may refuse.
Result<Path> resolve_by_hand(const Path& path) {
    constexpr int most_links = 40;
    int links = 0;
    // The names still to walk, the next one last.
    std::vector<std::string> rest;
    const auto walk_next = [&](const Path& names) {
        std::vector<std::string> more;
        for (const auto& name : names.relative_path()) more.push_back(name.native());
        rest.insert(rest.end(), more.rbegin(), more.rend());
    };
    Path resolved = path.is_absolute() ? Path("/") : TRY(working_dir());
    walk_next(path);
    while (!rest.empty()) {
        const auto name = std::move(rest.back());
        rest.pop_back();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            resolved = resolved.parent_path();
            continue;
        }
        auto next = resolved / name;
        const auto found = TRY(symlink_metadata(next));
        if (found.type == FileType::Symlink) {
            if (++links > most_links) return fail(std::errc::too_many_symbolic_link_levels);
            const auto target = TRY(read_link(next));
            if (target.is_absolute()) resolved = "/";
            walk_next(target);
            continue;
        }
        if (!rest.empty() && found.type != FileType::Directory) {
            return fail(std::errc::not_a_directory);
        }
        resolved = std::move(next);
    }
    return resolved;
}

}  // namespace

Result<Path> canonical(const Path& path) {
    char resolved[PATH_MAX];
    if (::realpath(TRY(c_path(path)), resolved) != nullptr) return Path(resolved);
    if (errno != EPERM) return fail_with_errno();
    return resolve_by_hand(path);
}

Result<Path> read_link(const Path& path) {
    const char* name = TRY(c_path(path));
    char target[PATH_MAX];
    const auto length = TRY(system_call([&] { return ::readlink(name, target, sizeof target); }));
    return Path(target, target + length);
}

Result<std::vector<DirEntry>> read_dir(const Path& dir) {
    const char* dir_name = TRY(c_path(dir));
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir_name), ::closedir);
    if (!listing) return fail_with_errno();

    std::vector<DirEntry> entries;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            entries.push_back({std::string(name), type_of(dir, *entry)});
        }
    }
    // Half a listing must not pass for the whole: collections delete what they do not see named.
    if (errno != 0) return fail_with_errno();
    return entries;
}

Result<std::vector<DirEntry>> read_dir_if_exists(const Path& dir) {
    const auto found = TRY(metadata_if_exists(dir));
    if (!found || found->type != FileType::Directory) return {};
    return read_dir(dir);
}

Result<std::vector<std::string>> regular_files(const Path& dir) {
    std::vector<std::string> names;
    for (auto& entry : TRY(read_dir(dir))) {
        if (entry.type == FileType::Regular) names.push_back(std::move(entry.name));
    }
    return names;
}

std::vector<Path> walk_files(const Path& dir, const Path& excluded) {
    std::vector<Path> files;
    walk_into(dir, excluded, files);
    return files;
}

Result<> create_directory(const Path& dir) {
    TRY(act_on(dir, [](const char* name) { return ::mkdir(name, ACCESSPERMS); }));
    return sync_directory(dir / "..");
}

Result<> create_directories(const Path& dir) {
    if (util::is_directory(dir)) return {};
    auto made = util::create_directory(dir);
    if (!made && made.error().is(std::errc::no_such_file_or_directory) && dir.has_parent_path()) {
        TRY(util::create_directories(dir.parent_path()));
        made = util::create_directory(dir);
    }
    // A path that ends in "/", "." or ".." exists as soon as its parents do.
    if (!made && made.error().is(std::errc::file_exists) && util::is_directory(dir)) return {};
    return made;
}

Result<> create_symlink(const Path& target, const Path& link) {
    return act_on(target, link, ::symlink);
}

Result<> rename(const Path& from, const Path& to) { return act_on(from, to, ::rename); }

Result<bool> exchange(const Path& a, const Path& b) {
    const auto swapped = act_on(a, b, [](const char* first, const char* second) {
        return ::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE);
    });
    if (swapped) return true;
    // Where EPERM is the file system's answer, not a filter's, the renames that take the place of
    // the swap meet it as well. An overlay cannot swap what lies in its lower layer.
    if (is_not_allowed_here(swapped.error()) || swapped.error().is(std::errc::cross_device_link)) {
        return false;
    }
    return fail(swapped.error());
}

Result<> remove_file(const Path& path) { return act_on(path, ::unlink); }

Result<> remove_directory(const Path& dir) { return act_on(dir, ::rmdir); }

Result<> remove_all(const Path& path) {
    if (TRY(symlink_metadata(path)).type != FileType::Directory) return remove_file(path);
    for (const auto& entry : TRY(read_dir(path))) TRY(util::remove_all(path / entry.name));
    return remove_directory(path);
}

Result<> sync_directory(const Path& dir) {
    auto opened = File::open(or_working_dir(dir));
    // A drop box may be written and not read, and some file systems have no directories to sync.
    if (!opened && opened.error().is(std::errc::permission_denied)) return {};
    auto synced = TRY(std::move(opened)).sync();
    if (!synced && synced.error().is(std::errc::invalid_argument)) return {};
    return synced;
}

Result<> sync_file_system(const Path& dir) {
    if (auto opened = File::open(or_working_dir(dir))) {
        auto synced = opened->sync_file_system();
        if (synced || !is_not_allowed_here(synced.error())) return synced;
    }
    return sync_directory(dir);
}

Result<Path> working_dir() {
    char dir[PATH_MAX];
    if (::getcwd(dir, sizeof dir) == nullptr) return fail_with_errno();
    return Path(dir);
}

Result<> set_working_dir(const Path& dir) { return act_on(dir, ::chdir); }

Path system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

}  // namespace velmora::util
