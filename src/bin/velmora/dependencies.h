// The blobs that manifests need, as both `list-dependencies` commands print them.
#pragma once

#include <span>

#include "command.h"
#include "imagefs/imagefs.h"

namespace velmora {

constexpr Arg missing_flag =
    flag("missing", "Only list dependencies that are missing from the ImageFS").also_as('m');

/// A line for each distinct hash and file name. With a store, only for those that it lacks.
void print_dependencies(std::span<const Manifest> manifests, const ImageFs* missing_from);

}  // namespace velmora
