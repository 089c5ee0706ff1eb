// The guard that opens a read-only store for writing, and closes it again.
#pragma once

#include <optional>

#include "util/error.h"
#include "util/mount.h"
#include "util/path.h"
#include "util/signals.h"

namespace velmora {

/// Does nothing unless the root is itself a read-only mount point. Each remount, and each failure
/// to remount, is reported on standard output. While the root is writable, a signal that asks the
/// command to stop is held, and acts once the root is read-only again.
class RemountGuard {
public:
    static Result<RemountGuard> examine(const Path& root);

    RemountGuard(RemountGuard&& other) noexcept
        : root_(std::move(other.root_)),
          is_readonly_(other.is_readonly_),
          remounted_rw_(std::exchange(other.remounted_rw_, std::nullopt)) {}
    RemountGuard& operator=(RemountGuard&&) = delete;
    ~RemountGuard();

    Result<> make_writable();
    /// Undoes `make_writable`, if that did anything. It is tried only once.
    Result<> remount_readonly();

private:
    RemountGuard(Path root, bool is_readonly) : root_(std::move(root)), is_readonly_(is_readonly) {}

    Path root_;
    bool is_readonly_;
    /// While we have the root writable: the options that it had before, and the signals held.
    struct Remounted {
        util::MountFlags flags;
        SignalHold hold;
    };
    std::optional<Remounted> remounted_rw_;
};

}  // namespace velmora
