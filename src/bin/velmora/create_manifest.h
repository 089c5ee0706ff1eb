// From a profile to a manifest: the flow that `manifest create` and `vmf create` share.
#pragma once

#include <optional>
#include <string>

#include "imagefs/imagefs.h"

namespace velmora {

/// A place in a boot order.
struct Activation {
    Actives actives;
    Rank rank;
};

struct ManifestRequest {
    Path profile;
    /// Takes the place of the profile's version.
    std::optional<std::string> version;
    /// Whether the line for a newly built image also names its source file.
    bool names_sources = false;
    /// Where the manifest goes once it is installed. Its rank is refused before any change.
    std::optional<Activation> activation;
};

struct NewManifest {
    ManifestHeader header;
    Vmf document;
};

/// Finds or builds each component's image in the store, adds the OEM data, and signs if the profile
/// names a key. Images that were built stay in the store, whatever fails later.
Result<NewManifest> create_manifest(ImageFs& store, const ManifestRequest& request);

/// Adds it to the store as "UUID.vmf", activates it if asked, and gives that name.
Result<std::string> install_new_manifest(ImageFs& store, const Vmf& document,
                                         std::optional<Activation> activation);

}  // namespace velmora
