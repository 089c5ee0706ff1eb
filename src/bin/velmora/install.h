// The road of one manifest file into the store: the file and its blobs, then its activation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imagefs/imagefs.h"

namespace velmora {

struct InstallRequest {
    Path file;
    /// If present, the manifest is stored encrypted for these.
    std::optional<std::vector<Key>> recipients;
    /// Where to look for the components. If there are none, beside the file.
    std::vector<std::string> search_paths;
    bool activate = false;
};

/// Reports its progress on standard error. A component that is found nowhere is no failure.
Result<> install_manifest(ImageFs& store, const InstallRequest& request);

}  // namespace velmora
