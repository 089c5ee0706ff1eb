// Reading the kernel's key store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace velmora::keyring {

using Serial = std::int32_t;

struct Description {
    std::string type;
    std::string text;
};

/// Searches the rings of this process, without an up-call and without linking the result anywhere.
Result<Serial> find_ring(const char* description);

/// The direct entries of a ring, in its order.
Result<std::vector<Serial>> entries(Serial ring);

Result<Description> describe(Serial key);

Result<Bytes> payload(Serial key);

}  // namespace velmora::keyring
