// Random bytes from the kernel, for names and identifiers.
#pragma once

#include "util/bytes.h"
#include "util/error.h"

namespace velmora::util {

Result<> fill_random(ByteSpan bytes);

}  // namespace velmora::util
