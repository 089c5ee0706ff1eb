// An open file, and what the kernel knows about a file.
#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora {

/// What all the names of one file have in common.
struct FileId {
    dev_t device;
    ino_t inode;

    auto operator<=>(const FileId&) const = default;
};

enum class FileType { Regular, Directory, Symlink, BlockDevice, Other };

FileType file_type_of(mode_t mode);

struct Metadata {
    explicit Metadata(const struct stat& status);

    FileType type;
    FileId id;
    std::uint64_t size;
    mode_t permissions;
    /// The set-user-ID, set-group-ID and sticky bits, which `permissions` leaves out.
    mode_t special_bits;
    uid_t owner;
    gid_t group;
    /// How many names the file has.
    nlink_t links;
};

/// A name and value that a file carries beside its content: an ACL, a security label, or a user's
/// own.
struct ExtendedAttribute {
    std::string name;
    std::string value;
};

/// Permissions of new files, before the umask.
constexpr mode_t shared_mode = 0666;
constexpr mode_t private_mode = 0600;

/// The most that is ever read into memory of one file, so that an endless or misnamed input ends in
/// an error. A document is held to far less: `json::max_document_size`.
constexpr std::size_t max_read_size = std::size_t{256} << 20U;

class File {
public:
    static Result<File> open(const Path& path);
    /// For reading, without waiting for the other end should it be a named pipe.
    static Result<File> open_at_once(const Path& path);
    static Result<File> open_read_write(const Path& path);
    /// For writing: created if it is missing, else truncated.
    static Result<File> create(const Path& path, mode_t mode = shared_mode);
    /// For reading and writing, and only if the name is free.
    static Result<File> create_new(const Path& path, mode_t mode);
    /// For writing a file that exists, from its start, without cutting it short. Without asking
    /// to create it: where the kernel protects sticky directories, it refuses that for a file that
    /// belongs to somebody else.
    static Result<File> overwrite(const Path& path);
    /// For reading and writing. It has no name, and so vanishes with the process, until it is
    /// given one.
    static Result<File> create_unnamed(const Path& dir, mode_t mode);
    static Result<File> standard_input();
    /// The reading end, then the writing end.
    static Result<std::pair<File, File>> pipe();

    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    ~File();

    /// Reads whatever comes first; nothing means the end of the file.
    Result<std::size_t> read_some(ByteSpan buffer);
    /// Fills the buffer, unless the file ends first.
    Result<std::size_t> read(ByteSpan buffer);
    /// Fails with `std::errc::file_too_large` if there is more than `limit`.
    Result<std::string> read_to_end(std::size_t limit = max_read_size);
    /// The same, and it must be UTF-8.
    Result<std::string> read_text(std::size_t limit = max_read_size);
    Result<> write(ByteView bytes);
    Result<> seek(std::uint64_t offset);
    Result<> truncate(std::uint64_t size);
    /// Takes the room for the first `size` bytes, so that writing them cannot run out of it, and
    /// changes neither the size nor a byte. Fails with "operation not supported" where the file
    /// system cannot.
    Result<> reserve(std::uint64_t size);
    /// Gives the file blocks of its own for the first `size` bytes, in place of those that it
    /// shares with another file, and takes the room for the rest, so that writing them cannot run
    /// out of room; changes neither the size nor a byte. Answers false where the file system
    /// cannot, or a filter refuses the call.
    Result<bool> unshare(std::uint64_t size);
    /// Where the first hole at or after `offset` starts: a part that reads as zeros and has no room
    /// on the disk. The size of the file where there is none before its end.
    Result<std::uint64_t> next_hole(std::uint64_t offset);
    /// Where the first data at or after `offset` starts; the size of the file where none does.
    Result<std::uint64_t> next_data(std::uint64_t offset);
    /// Makes this file, from `offset` on, share the blocks of `source` at the same offset: `size`
    /// bytes, or as many as the source has where that is 0. A range that ends inside a block must
    /// end where the source does, and this file too unless it grows. Fails, "operation not
    /// supported" among others, where the file system cannot share blocks between these two files.
    Result<> clone_range(const File& source, std::uint64_t offset, std::uint64_t size);
    /// Has this file's new blocks written elsewhere, or over the old ones, as those of `other` are:
    /// two files can share blocks only where they agree. Possible only while this one is empty.
    Result<> copy_on_write_as(const File& other);
    /// The inode's flags, as chattr(1) shows them.
    Result<unsigned int> inode_flags() const;
    /// Gives the size, also of a block device.
    Result<std::uint64_t> seek_to_end();

    Result<Metadata> metadata() const;
    /// Gives an unnamed file a name, which must be free.
    Result<> link(const Path& path);
    /// Whether `link` can: it names the file through /proc, which a chroot or a build root may not
    /// have mounted.
    [[nodiscard]] bool can_link() const;
    Result<> set_permissions(mode_t permissions);
    Result<> set_owner(uid_t owner, gid_t group);
    Result<> set_extended_attribute(const ExtendedAttribute& attribute);
    /// Nothing where the file has no such attribute, or its file system keeps none.
    Result<std::optional<std::string>> extended_attribute(std::string_view name) const;
    Result<> sync();
    /// Of everything written to the file system that the file is on.
    Result<> sync_file_system();
    /// Reports the late write errors that the destructor has to swallow.
    Result<> close();

    Result<int> ioctl(unsigned long request, void* argument = nullptr);
    Result<int> ioctl(unsigned long request, const File& argument);
    /// For the requests that take a number itself rather than its address.
    Result<int> ioctl_with_value(unsigned long request, unsigned long value);
    /// Of a block device: the smallest piece of it that can be read or written.
    Result<std::uint64_t> logical_block_size();

private:
    friend class Child;

    explicit File(int fd) : fd_(fd) {}
    static Result<File> open_with(const Path& path, int flags, mode_t mode = 0);

    int fd_;
};

namespace util {

Result<std::string> read_file(const Path& path);
/// The same, and it must be UTF-8.
Result<std::string> read_text_file(const Path& path);

}  // namespace util
}  // namespace velmora
