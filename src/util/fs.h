// The file system by name: examining, listing, creating, renaming and removing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file.h"
#include "util/path.h"

namespace velmora::util {

/// Follows symbolic links.
Result<Metadata> metadata(const Path& path);
/// Describes a symbolic link itself.
Result<Metadata> symlink_metadata(const Path& path);
/// `metadata`, with the path named in the error.
Result<Metadata> metadata_context(const Path& path);
/// Nothing if the path leads nowhere, and an error if that cannot be told.
Result<std::optional<Metadata>> metadata_if_exists(const Path& path);

// Each of these answers false for a path that cannot be examined.
bool exists(const Path& path);
bool is_directory(const Path& path);
bool is_regular_file(const Path& path);
bool is_symlink(const Path& path);

/// Those of the file that a link leads to, as far as this process may see them. None where the file
/// system keeps none.
Result<std::vector<ExtendedAttribute>> extended_attributes(const Path& path);

/// Whether this process may write to the file.
Result<> check_writable(const Path& path);
/// Fails where renaming or removing the entry would for the sticky bit of its directory, which
/// keeps each entry for its owner and the directory's, or for a directory that keeps all of them
/// (append-only or immutable, as chattr(1) makes it), or that is so itself. What cannot be told is
/// let through.
Result<> check_movable(const Path& entry);
/// Fails where the directory keeps every entry where it is: one that is append-only takes new
/// entries, but renames and removes none. What cannot be told is let through.
Result<> check_entries_movable(const Path& dir);

Result<Path> canonical(const Path& path);
Result<Path> read_link(const Path& path);

struct DirEntry {
    std::string name;
    /// The entry's own type: a link is a link.
    FileType type;
};

/// In the directory's own order.
Result<std::vector<DirEntry>> read_dir(const Path& dir);
/// The same, but a directory that is not there is empty.
Result<std::vector<DirEntry>> read_dir_if_exists(const Path& dir);
/// The names of the entries that are themselves regular files.
Result<std::vector<std::string>> regular_files(const Path& dir);
/// Everything below `dir` but the directories, without following links and without the subtree
/// `excluded`. What cannot be read is passed over.
std::vector<Path> walk_files(const Path& dir, const Path& excluded = {});

/// The new directory is on the disk when this returns, so what is synced inside it stays reachable.
Result<> create_directory(const Path& dir);
/// With its missing parents. A directory that exists is left alone.
Result<> create_directories(const Path& dir);
Result<> create_symlink(const Path& target, const Path& link);
Result<> rename(const Path& from, const Path& to);
/// Swaps two entries in one step. Answers false if the file system cannot.
Result<bool> exchange(const Path& a, const Path& b);
Result<> remove_file(const Path& path);
Result<> remove_directory(const Path& dir);
/// A file, or a directory with everything in it. A link is removed, never followed.
Result<> remove_all(const Path& path);
/// Makes the changes to a directory's entries survive a power cut.
Result<> sync_directory(const Path& dir);
/// The same by putting on the disk everything written to the file system that holds `dir`: btrfs's
/// log of a directory can drop a link that was made in it and then renamed. Where the call is not
/// allowed, as `sync_directory`.
Result<> sync_file_system(const Path& dir);

Result<Path> working_dir();
Result<> set_working_dir(const Path& dir);
/// TMPDIR, else /tmp.
Path system_temp_dir();

}  // namespace velmora::util
