// Finding one value in a document by a dotted path.
#pragma once

#include <string_view>

#include "util/json.h"

namespace velmora::manifest {

/// Follows a path such as "components.0.sha256". A segment that is a number only ever indexes an
/// array. The result points into `root`.
Result<const json::Value*> query_value_path(const json::Value& root, std::string_view path);

}  // namespace velmora::manifest
