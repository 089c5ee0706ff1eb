// The guard of a directory that is made for one operation and goes again if that fails.
#pragma once

#include "util/error.h"
#include "util/path.h"

namespace velmora {

class FsTempDir {
public:
    /// Creates the directory with its parents. If anything is at `path` already, the guard holds
    /// nothing and will remove nothing.
    static Result<FsTempDir> create(const Path& path);

    FsTempDir(FsTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    FsTempDir& operator=(FsTempDir&&) = delete;
    /// Removes the directory itself, if it is empty, and says so on standard error.
    ~FsTempDir();

    void keep() { path_.clear(); }

private:
    explicit FsTempDir(Path path) : path_(std::move(path)) {}

    Path path_;
};

}  // namespace velmora
