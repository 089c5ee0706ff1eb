/*
 * Wraps system calls on a descriptor that a File owns, and hands their failures back as Errors
 * that keep the errno. The methods that open a path all go through `open_with`; standard input and
 * pipes get their descriptors from calls of their own. Several methods look at the errno to tell a
 * file system that lacks a feature from a real failure. Reading, writing and seeking share the one
 * position of the descriptor, and `next_hole`, `next_data` and `seek_to_end` move it too, so seek
 * before transferring data after them.
 */
#include "util/file.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <tuple>

#include "util/syscall.h"
#include "util/text.h"

namespace velmora {

using util::system_action;
using util::system_call;

// The type is a number within the S_IFMT bits and not a flag of its own, hence the mask: 0100644
// leaves 0100000, a regular file. Character devices, pipes and sockets end up as Other.
FileType file_type_of(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return FileType::Regular;
        case S_IFDIR: return FileType::Directory;
        case S_IFLNK: return FileType::Symlink;
        case S_IFBLK: return FileType::BlockDevice;
        default: return FileType::Other;
    }
}

// The mode is split three ways: 0104755 gives Regular, permissions 0755 and special bits 04000.
Metadata::Metadata(const struct stat& status)
    : type(file_type_of(status.st_mode)),
      id{status.st_dev, status.st_ino},
      size(static_cast<std::uint64_t>(status.st_size)),
      permissions(status.st_mode & ACCESSPERMS),
      special_bits(status.st_mode & (S_ISUID | S_ISGID | S_ISVTX)),
      owner(status.st_uid),
      group(status.st_gid),
      links(status.st_nlink) {}

// O_CLOEXEC keeps the descriptor out of programs that are executed later, and O_NOCTTY keeps a
// terminal opened by name from becoming the controlling one. The kernel looks at `mode` only where
// the flags can make a file.
Result<File> File::open_with(const Path& path, int flags, mode_t mode) {
    const char* name = TRY(util::c_path(path));
    return File(TRY(system_call([&] { return ::open(name, flags | O_CLOEXEC | O_NOCTTY, mode); })));
}

Result<File> File::open(const Path& path) { return open_with(path, O_RDONLY); }

Result<File> File::open_at_once(const Path& path) { return open_with(path, O_RDONLY | O_NONBLOCK); }

Result<File> File::open_read_write(const Path& path) { return open_with(path, O_RDWR); }

// A file that exists keeps its permissions; `mode` counts only for one made here.
Result<File> File::create(const Path& path, mode_t mode) {
    return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// With O_EXCL a symbolic link in the last place counts as a taken name, even if it leads nowhere.
Result<File> File::create_new(const Path& path, mode_t mode) {
    return open_with(path, O_RDWR | O_CREAT | O_EXCL, mode);
}

Result<File> File::overwrite(const Path& path) { return open_with(path, O_WRONLY); }

// O_EXCL must stay out of these flags: together with O_TMPFILE it would forbid `link` from naming
// the file later.
Result<File> File::create_unnamed(const Path& dir, mode_t mode) {
    return open_with(dir, O_RDWR | O_TMPFILE, mode);
}

// A duplicate, so that destroying the File leaves descriptor 0 open. Both share one position.
Result<File> File::standard_input() {
    return File(TRY(system_call([] { return ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0); })));
}

// Close-on-exec from the start matters here: a writing end that leaked into another program would
// keep the reader from ever seeing the end.
Result<std::pair<File, File>> File::pipe() {
    int ends[2] = {};
    TRY(system_action([&] { return ::pipe2(ends, O_CLOEXEC); }));
    return std::pair(File(ends[0]), File(ends[1]));
}

// The old descriptor is not closed here but moves to `other`, whose destructor closes it.
// Assigning a File to itself changes nothing.
File& File::operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

// -1 marks a File that was moved from or closed.
File::~File() {
    if (fd_ != -1) ::close(fd_);
}

Result<std::size_t> File::read_some(ByteSpan buffer) {
    return static_cast<std::size_t>(
        TRY(system_call([&] { return ::read(fd_, buffer.data(), buffer.size()); })));
}

// One read may bring less than asked, as from a pipe: for 10 bytes it may take 4, then 6. A count
// below the buffer's size therefore means the end of the file. After an error, the bytes already
// taken are not reported.
Result<std::size_t> File::read(ByteSpan buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const std::size_t count = TRY(read_some(buffer.subspan(filled)));
        if (count == 0) break;
        filled += count;
    }
    return filled;
}

Result<std::string> File::read_to_end(std::size_t limit) {
    std::string content;
    std::array<std::uint8_t, 16384> buffer;
    for (;;) {
        const std::size_t count = TRY(read_some(buffer));
        if (count == 0) return content;
        // Checked before appending, so the content never outgrows the limit. With a limit of 10
        // and 8 bytes held, 2 more fit and 3 fail.
        if (content.size() + count > limit) return fail(std::errc::file_too_large);
        content += text_of(std::span(buffer).first(count));
    }
}

Result<std::string> File::read_text(std::size_t limit) {
    auto text = TRY(read_to_end(limit));
    TRY(util::check_stream_text(text));
    return text;
}

Result<> File::write(ByteView bytes) { return util::write_all(fd_, bytes); }

Result<> File::seek(std::uint64_t offset) {
    return system_action([&] { return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET); });
}

Result<> File::truncate(std::uint64_t size) {
    return system_action([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); });
}

Result<> File::reserve(std::uint64_t size) {
    // fallocate(2) refuses a length of 0 as invalid.
    if (size == 0) return {};
    // Not posix_fallocate: where it fails it has already set the new size, and where the file
    // system cannot reserve, it writes zeros instead.
    auto reserved = system_action(
        [&] { return ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)); });
    // A refused call has taken no blocks, so only other failures, such as a full disk, go on to
    // the cut below.
    if (reserved || util::is_not_allowed_here(reserved.error())) return reserved;
    // A reservation that runs out of room keeps the blocks that it got beyond the end, and cutting
    // the file to its own size gives them back.
    if (const auto end = metadata()) std::ignore = truncate(end->size);
    // The caller gets the reservation's own error, whether or not the cut worked.
    return reserved;
}

Result<bool> File::unshare(std::uint64_t size) {
    // Nothing is written over.
    if (size == 0) return true;
    // FALLOC_FL_KEEP_SIZE lets the range pass the end: with 4096 bytes in the file and a `size` of
    // 8192, room is taken for both halves and the file still has 4096.
    auto unshared = system_action([&] {
        return ::fallocate(fd_, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0,
                           static_cast<off_t>(size));
    });
    if (unshared) return true;
    // Older kernels and file systems that cannot share blocks, and filters, answer as for any call
    // that may not be made here. A file that really may not be changed has refused to be opened
    // for writing before.
    if (util::is_not_allowed_here(unshared.error())) return false;
    // What is left, such as a full disk, must not pass for a mere "cannot".
    return fail(std::move(unshared).error());
}

namespace {

/// An offset past the last hole or data is no error here, but the end of the file.
Result<std::uint64_t> seek_from(File& file, int fd, std::uint64_t offset, int whence) {
    // lseek(2) answers ENXIO when nothing is found. In a file of 8192 bytes, asking for data from
    // 8192 on gives 8192; so does asking from 9000, which means that the answer can lie before
    // `offset`.
    auto found = system_call([&] { return ::lseek(fd, static_cast<off_t>(offset), whence); });
    if (!found && found.error().is(std::errc::no_such_device_or_address)) {
        return TRY(file.metadata()).size;
    }
    return static_cast<std::uint64_t>(TRY(std::move(found)));
}

}  // namespace

Result<std::uint64_t> File::next_hole(std::uint64_t offset) {
    return seek_from(*this, fd_, offset, SEEK_HOLE);
}

Result<std::uint64_t> File::next_data(std::uint64_t offset) {
    return seek_from(*this, fd_, offset, SEEK_DATA);
}

Result<> File::clone_range(const File& source, std::uint64_t offset, std::uint64_t size) {
    // The request goes to the file that receives the blocks, and the source is named inside the
    // range. One offset serves both sides, so data cannot be shifted.
    file_clone_range range{
        .src_fd = source.fd_, .src_offset = offset, .src_length = size, .dest_offset = offset};
    return system_action([&] { return ::ioctl(fd_, FICLONERANGE, &range); });
}

Result<> File::copy_on_write_as(const File& other) {
    const unsigned int theirs = TRY(other.inode_flags());
    unsigned int ours = TRY(inode_flags());
    // Where the two agree already, nothing is set, so this succeeds even for a file that has
    // content.
    if ((ours & FS_NOCOW_FL) == (theirs & FS_NOCOW_FL)) return {};
    // FS_IOC_SETFLAGS replaces the whole set, so our other flags are carried over and only this
    // bit is taken from the other file.
    ours = (ours & ~static_cast<unsigned int>(FS_NOCOW_FL)) | (theirs & FS_NOCOW_FL);
    return system_action([&] { return ::ioctl(fd_, FS_IOC_SETFLAGS, &ours); });
}

Result<unsigned int> File::inode_flags() const {
    // The kernel takes an int, whatever the name of the request says.
    unsigned int flags = 0;
    TRY(system_action([&] { return ::ioctl(fd_, FS_IOC_GETFLAGS, &flags); }));
    return flags;
}

// Seeks because fstat(2) reports a size of 0 for a block device.
Result<std::uint64_t> File::seek_to_end() {
    return static_cast<std::uint64_t>(TRY(system_call([&] { return ::lseek(fd_, 0, SEEK_END); })));
}

Result<Metadata> File::metadata() const {
    struct stat status{};
    TRY(system_action([&] { return ::fstat(fd_, &status); }));
    return Metadata(status);
}

namespace {

std::string name_in_proc(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

}  // namespace

// AT_SYMLINK_FOLLOW makes the kernel go through the /proc entry to the open file; without it the
// call would try to link the entry itself. linkat(2) never replaces an existing name.
Result<> File::link(const Path& path) {
    const auto self = name_in_proc(fd_);
    const char* name = TRY(util::c_path(path));
    return system_action(
        [&] { return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW); });
}

bool File::can_link() const {
    // Not faccessat(2) with AT_SYMLINK_NOFOLLOW, which is faccessat2(2): a filter that refuses that
    // would make every file look as if it could not be named.
    struct stat status{};
    return ::lstat(name_in_proc(fd_).c_str(), &status) == 0;
}

// Sets the mode exactly, since the umask does not apply to fchmod(2). Special bits missing from
// the argument are cleared.
Result<> File::set_permissions(mode_t permissions) {
    return system_action([&] { return ::fchmod(fd_, permissions); });
}

// Call this before restoring set-user-ID or set-group-ID bits, as Linux may clear them when the
// owner changes.
Result<> File::set_owner(uid_t owner, gid_t group) {
    return system_action([&] { return ::fchown(fd_, owner, group); });
}

Result<> File::set_extended_attribute(const ExtendedAttribute& attribute) {
    const char* name = attribute.name.c_str();
    const std::string& value = attribute.value;
    // Flags of 0 create the attribute or replace it. The size goes along, so a value may hold zero
    // bytes.
    return system_action([&] { return ::fsetxattr(fd_, name, value.data(), value.size(), 0); });
}

Result<std::optional<std::string>> File::extended_attribute(std::string_view name) const {
    // A string_view need not end in a zero byte, which the system call requires.
    const std::string key(name);
    std::string value;
    const auto read_into = [&](std::size_t size) {
        value.resize(size);
        return system_call(
            [&] { return ::fgetxattr(fd_, key.c_str(), value.data(), value.size()); });
    };
    for (;;) {
        // Asked for its size first.
        auto got = read_into(0);
        if (got) got = read_into(static_cast<std::size_t>(*got));
        if (got) {
            // The value may have shrunk between the two calls: if 10 bytes were announced and 6
            // came, the rest is cut off.
            value.resize(static_cast<std::size_t>(*got));
            return value;
        }
        using enum std::errc;
        if (got.error().is(no_message_available) || got.error().is(operation_not_supported)) {
            return std::nullopt;
        }
        // Unless it grew in between.
        if (!got.error().is(result_out_of_range)) return fail(std::move(got).error());
    }
}

// Covers the file's content and inode, but not the directory entry of a new name.
Result<> File::sync() {
    return system_action([&] { return ::fsync(fd_); });
}

Result<> File::sync_file_system() {
    return system_action([&] { return ::syncfs(fd_); });
}

// `fd_` becomes -1 before the outcome is known, so that the destructor cannot close the number
// again after another thread has been given it.
Result<> File::close() {
    // Never repeated: Linux frees the descriptor even when the call is interrupted.
    if (::close(std::exchange(fd_, -1)) == -1 && errno != EINTR) return util::fail_with_errno();
    return {};
}

Result<int> File::ioctl(unsigned long request, void* argument) {
    return system_call([&] { return ::ioctl(fd_, request, argument); });
}

// Passes the other file's descriptor number itself, not its address.
Result<int> File::ioctl(unsigned long request, const File& argument) {
    return system_call([&] { return ::ioctl(fd_, request, argument.fd_); });
}

Result<int> File::ioctl_with_value(unsigned long request, unsigned long value) {
    return system_call([&] { return ::ioctl(fd_, request, value); });
}

Result<std::uint64_t> File::logical_block_size() {
    // BLKSSZGET writes an int, so it must not be pointed at the wider result type.
    int size = 0;
    TRY(ioctl(BLKSSZGET, &size));
    return static_cast<std::uint64_t>(size);
}

// The temporary File lives until the whole expression is done, so the descriptor stays open while
// reading and is closed on success and failure alike.
Result<std::string> util::read_file(const Path& path) {
    return TRY(File::open(path)).read_to_end();
}

Result<std::string> util::read_text_file(const Path& path) {
    return TRY(File::open(path)).read_text();
}

}  // namespace velmora
