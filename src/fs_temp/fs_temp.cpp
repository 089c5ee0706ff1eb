/*
 * Makes a directory and removes it again on destruction; an empty path marks a guard with nothing
 * to remove: path taken, kept or moved from.
 */
#include "fs_temp/fs_temp.h"

#include "util/console.h"
#include "util/fs.h"

namespace velmora {

Result<FsTempDir> FsTempDir::create(const Path& path) {
    if (util::exists(path)) return FsTempDir(Path());
    TRY(util::create_directories(path));
    return FsTempDir(path);
}

FsTempDir::~FsTempDir() {
    if (path_.empty()) return;
    console::err("Removing Dir: {}", path_);
    if (const auto removed = util::remove_directory(path_); !removed) {
        console::err("Failed to remove dir: {}", removed.error().message());
    }
}

}  // namespace velmora
