#include "imagefs/remount.h"

#include <tuple>

#include "util/console.h"

namespace velmora {
namespace {

Result<> remount_and_report(const Path& root, util::MountFlags flags, util::Access access) {
    auto result = util::remount(root, flags, access);
    if (result) {
        console::out("re-mounted {} as {}", root, access == util::Access::ReadOnly ? "RO" : "RW");
    } else {
        console::out("failed to re-mount {}: {}", root, result.error().by_name().message());
    }
    return result;
}

}  // namespace

Result<RemountGuard> RemountGuard::examine(const Path& root) {
    return RemountGuard(root, TRY(util::mount_readonly(root)).value_or(false));
}

RemountGuard::~RemountGuard() { std::ignore = remount_readonly(); }

Result<> RemountGuard::make_writable() {
    if (!is_readonly_ || remounted_rw_) return {};
    const auto flags = TRY(util::mount_flags(root_));
    // From before the remount, so that no signal can end the process while the root is writable.
    SignalHold hold;
    TRY(remount_and_report(root_, flags, util::Access::ReadWrite));
    remounted_rw_.emplace(flags, std::move(hold));
    return {};
}

Result<> RemountGuard::remount_readonly() {
    auto remounted = std::exchange(remounted_rw_, std::nullopt);
    if (!remounted) return {};
    auto result = remount_and_report(root_, remounted->flags, util::Access::ReadOnly);
    // A signal held so far ends the process here, whether or not the remount worked: nothing
    // that is left would undo more.
    remounted.reset();
    return result;
}

}  // namespace velmora
