// What every transform can do, and the table that finds one by its type name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"
#include "util/path.h"
#include "util/stream.h"

namespace velmora {

class BlockTempStack;

/// Where the data of one stage of an image can be read: a device, or a stretch of a file or of a
/// device.
struct MappedRegion {
    Path path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    /// Whether dm-verity lies below, and so a block that it refuses must reach the reader as an
    /// error, never as other bytes.
    bool verified = false;
};

/// An info text is a compact JSON object with all that it takes to undo or map one encoding.
class Transform {
public:
    Transform() = default;
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;
    virtual ~Transform() = default;

    /// Reads all of `source` once and gives the info text. It works on streams so that the caller
    /// can have both sides hashed in the same pass.
    virtual Result<std::string> encode(Source& source, Sink& destination) const = 0;

    virtual Result<> decode(std::string_view info, const Path& source,
                            const Path& destination) const = 0;

    /// Shows what was encoded into `region`. The devices that a successful call makes go on top
    /// of `devices`, whose owner decides whether they stay; a failed one leaves none.
    virtual Result<MappedRegion> map(std::string_view info, const MappedRegion& region,
                                     BlockTempStack& devices) const = 0;

    /// Makes the info fit to be shown, in place: a copy could double what a large one costs.
    virtual void remove_secrets(json::Object& /*info*/) const {}
};

namespace transform {

/// Null unless `type` is "crypt", "dmcrypt", "dmverity" or "vab".
const Transform* registry(std::string_view type);

/// The same, with an error in place of null.
Result<const Transform*> lookup(std::string_view type);

/// The size of the image at `path`, which must be a regular file.
Result<std::uint64_t> regular_file_size(const Path& path);

}  // namespace transform
}  // namespace velmora
