// The live manifest: the one that the running system was booted from.
#pragma once

#include <optional>
#include <string>

#include "util/error.h"

namespace velmora::manifests {

/// The value of the first `vmf=` on the kernel command line, a file name in manifests/.
Result<std::optional<std::string>> live_manifest_name();

/// The same where not knowing counts as having none: an empty name, which no file has.
std::string live_manifest_name_or_empty();

}  // namespace velmora::manifests
