// Putting a file or link in place so that a crash or a full disk leaves the old one or the new one,
// whole: make it aside, sync it, rename it, sync the directory.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "util/error.h"
#include "util/file.h"
#include "util/path.h"

namespace velmora {

/// Guard of a temporary file or link: unlinks it unless it has been moved away.
class TempPath {
public:
    /// A symbolic link in `dir`, under a random name that begins with `prefix`. Made in the
    /// directory that it is renamed within, it cannot meet another file system on its way.
    static Result<TempPath> symlink(const Path& dir, const Path& target,
                                    std::string_view prefix = "link.");

    explicit TempPath(Path path) : path_(std::move(path)) {}
    TempPath(TempPath&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    TempPath& operator=(TempPath&& other) noexcept;
    ~TempPath();

    [[nodiscard]] const Path& path() const { return path_; }

    /// Leaves whatever has the name by now to the caller.
    Path release() { return std::exchange(path_, {}); }

    /// For one step of several, after all of which the caller syncs the directory.
    Result<> rename_to(const Path& target);
    /// Renames it over `target` and syncs the directory there.
    Result<> commit(const Path& target);

private:
    Path path_;
};

/// A file being written under a random name; it is unlinked unless committed.
class StagedFile {
public:
    static Result<StagedFile> create(const Path& dir, std::string_view prefix = ".tmp",
                                     mode_t mode = private_mode);

    /// Named only when it is committed, so that a kill or a power cut on the way leaves nothing
    /// behind. Where the file system cannot, or /proc is missing, as `create`.
    static Result<StagedFile> create_unnamed(const Path& dir, std::string_view prefix = ".tmp",
                                             mode_t mode = private_mode);
    /// For a large file: has `fill` write it first and names it only then, so that a power cut on
    /// the way leaves nothing behind to take up the disk. Where the file system cannot, as
    /// `create`.
    static Result<StagedFile> create_filled(const Path& dir, std::string_view prefix,
                                            const std::function<Result<>(File&)>& fill);

    File& file() { return file_; }
    /// Empty while it has no name.
    [[nodiscard]] const Path& path() const { return name_.path(); }

    Result<> commit(const Path& target);

private:
    StagedFile(TempPath name, File file) : name_(std::move(name)), file_(std::move(file)) {}
    StagedFile(Path dir, std::string_view prefix, File file)
        : name_(Path()), file_(std::move(file)), dir_(std::move(dir)), prefix_(prefix) {}

    /// Gives an unnamed file its temporary name beside the target.
    Result<> name();

    TempPath name_;
    File file_;
    /// Where an unnamed file is to be named, and how.
    Path dir_;
    std::string prefix_;
};

struct OutputOptions {
    /// Where the new file is written. By default, beside the one that it replaces.
    std::optional<Path> staging_dir;
    /// The content is for the owner's eyes only, whatever the mode of the file that it replaces. It
    /// is never written in place, where it would keep that mode.
    bool secret = false;
    /// Where the file cannot be replaced, because its directory refuses a new file or the rename,
    /// a mount covers it or no inode is free, or should not be, because it has other names that
    /// would keep the old content or a new file could not have its owner, mode and extended
    /// attributes, it is written in place instead, as any program that overwrites a file would. A
    /// full disk still refuses it before a byte changes, but a crash can leave it half written:
    /// fine for a file that a user names, not for a store's. A file system that writes each change
    /// to new blocks refuses it, unchanged, where no copy can be made beside it on its own mount.
    bool may_write_in_place = false;
};

/// The new content of a file that a user named. To all appearances the file is overwritten: it
/// keeps its mode, owner and extended attributes, and a link is written through. A device or a pipe
/// is written directly.
class OutputFile {
public:
    static Result<OutputFile> open(const Path& path, const OutputOptions& options = {});

    Result<> commit(std::string_view content);

private:
    /// An existing file, written over where it is.
    struct InPlace {
        File file;
    };
    /// A device or a pipe, an existing file written in place, or a new file that replaces it.
    using Way = std::variant<File, InPlace, StagedFile>;

    OutputFile(Way file, Path target, bool may_write_in_place = false)
        : file_(std::move(file)),
          target_(std::move(target)),
          may_write_in_place_(may_write_in_place) {}

    Way file_;
    Path target_;
    /// If the staged file cannot be renamed over the target.
    bool may_write_in_place_;
};

namespace util {

/// Opens an OutputFile and commits it.
Result<> replace_file(const Path& path, std::string_view content,
                      const OutputOptions& options = {});

/// Syncs a finished file and renames it over `target`. It stays where it is if that fails.
Result<> move_file_synced(const Path& source, const Path& target);

/// Copies a file over `target` by way of `staging_dir`. The source's mode is not copied.
Result<> copy_file_synced(const Path& source, const Path& target, const Path& staging_dir);

}  // namespace util
}  // namespace velmora
