// Turning a raw image into a VIF file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/record.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora {

struct ManifestDefinitionComponent;

struct SourceInfo {
    std::uint64_t size;
    Hash sha256;
};

struct OutputName {
    enum class Kind {
        /// By `image::vif_file_name`, unless a file name is given.
        Derived,
        /// The 64 hex digits of the finished file's hash.
        Sha256,
        Named,
    };

    Kind kind = Kind::Derived;
    std::optional<std::string> file_name;
};

/// The request to build one image.
struct ImageSpec {
    /// Defined with the manifest definitions.
    static Result<ImageSpec> from_component(const ManifestDefinitionComponent& component);

    /// Whether `record` is of an image made from the same bytes by the same transforms. The source
    /// is hashed only if all else agrees, and then once.
    Result<bool> matches_record(const ImageRecord& record);

    Path src_path;
    /// Filled when first needed.
    std::optional<SourceInfo> src_info;
    std::optional<std::string> name;
    std::vector<std::string> tags;
    /// Those that the source already has: recorded, not applied.
    std::vector<std::string> src_transforms;
    std::vector<std::string> transforms;
    /// By default, the directory of the source.
    std::optional<Path> output_dir;
    OutputName output_name;
};

struct VifBuild {
    Path path;
    ImageRecord record;
};

namespace image {

/// Leaves one new file, synced, or on failure none.
Result<VifBuild> build(ImageSpec& spec);

/// "dir/rootfs.squashfs.img" gives "dir/rootfs_4a7e90c2.vif". Without a hash, that of the file.
Result<Path> vif_file_name(const Path& path, std::optional<Hash> hash);

}  // namespace image
}  // namespace velmora
