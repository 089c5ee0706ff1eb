// From a profile to a manifest: the flow that `manifest create` and `vmf create` share.
#pragma once

#include <optional>
#include <string>

#include "imagefs/imagefs.h"

namespace velmora {

struct ManifestRequest {
    Path profile;
    /// Takes the place of the profile's version.
    std::optional<std::string> version;
    /// Whether the line for a newly built image also names its source file.
    bool names_sources = false;
};

struct NewManifest {
    ManifestHeader header;
    Vmf document;
};

/// Finds or builds each component's image in the store, adds the OEM data, and signs if the profile
/// names a key. Images that were built stay in the store, whatever fails later.
Result<NewManifest> create_manifest(ImageFs& store, const ManifestRequest& request);

/// Adds it to the store as "UUID.vmf", and gives that name.
Result<std::string> install_new_manifest(ImageFs& store, const Vmf& document);

}  // namespace velmora
