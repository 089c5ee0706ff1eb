/*
 * Fills the span from getrandom, which may deliver fewer bytes than asked, so the loop goes on
 * with the unfilled rest.
 */
#include "util/random.h"

#include <sys/random.h>

#include "util/syscall.h"

namespace velmora::util {

Result<> fill_random(ByteSpan bytes) {
    while (!bytes.empty()) {
        const auto count =
            TRY(system_call([&] { return ::getrandom(bytes.data(), bytes.size(), 0); }));
        bytes = bytes.subspan(static_cast<std::size_t>(count));
    }
    return {};
}

}  // namespace velmora::util
