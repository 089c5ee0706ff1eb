// The one place where errno becomes an Error. For the wrappers in this folder only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "util/bytes.h"
#include "util/error.h"
#include "util/path.h"
#include "util/signals.h"

namespace velmora::util {

inline std::unexpected<Error> fail_with_errno() { return fail(static_cast<std::errc>(errno)); }

/// Whether a call failed because it may not be made here, rather than because of what it was
/// asked: an old kernel lacks it (ENOSYS), the file system does not do it (EOPNOTSUPP, or EINVAL or
/// EISDIR for a flag that it does not know), or a container's filter refuses it (EPERM, or any of
/// the others). A call that has an older way to the same end takes that way on each of them.
inline bool is_not_allowed_here(const Error& error) {
    using enum std::errc;
    constexpr std::array answers{function_not_supported, operation_not_permitted,
                                 operation_not_supported, invalid_argument, is_a_directory};
    return std::ranges::any_of(answers, [&](std::errc answer) { return error.is(answer); });
}

/// Makes a system call that answers -1 on failure, again if a signal interrupts it, unless that
/// signal asks the command to stop.
template <class Call>
auto system_call(Call call) -> Result<decltype(call())> {
    for (;;) {
        const auto answer = call();
        if (answer != -1) return answer;
        if (errno != EINTR || signals::stop_requested()) return fail_with_errno();
    }
}

/// The same for a call whose answer says no more than that it worked.
template <class Call>
Result<> system_action(Call call) {
    TRY(system_call(call));
    return {};
}

/// The same for a call that undoes a change, which is made again whenever a signal interrupts it:
/// a signal that asks the command to stop is held so that such a call can be finished.
template <class Call>
Result<> system_action_to_end(Call call) {
    while (call() == -1) {
        if (errno != EINTR) return fail_with_errno();
    }
    return {};
}

/// A path from a document may hold a NUL, where the kernel would cut it short and use another file.
inline Result<const char*> c_path(const Path& path) {
    if (path.native().contains('\0')) return fail("file name contained an unexpected NUL byte");
    return path.c_str();
}

inline Result<> write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        const auto count =
            TRY(system_call([&] { return ::write(fd, bytes.data(), bytes.size()); }));
        if (count == 0) return fail("failed to write whole buffer");
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

}  // namespace velmora::util
