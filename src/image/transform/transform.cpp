#include "image/transform/transform.h"

#include "image/transform/crypt.h"
#include "image/transform/dmcrypt.h"
#include "image/transform/dmverity.h"
#include "image/transform/vab.h"
#include "util/fs.h"

namespace velmora::transform {

const Transform* registry(std::string_view type) {
    static const CryptTransform crypt;
    static const DmCryptTransform dmcrypt;
    static const DmVerityTransform dmverity;
    static const VabTransform vab;

    if (type == "crypt") return &crypt;
    if (type == "dmcrypt") return &dmcrypt;
    if (type == "dmverity") return &dmverity;
    if (type == "vab") return &vab;
    return nullptr;
}

Result<const Transform*> lookup(std::string_view type) {
    if (const Transform* found = registry(type)) return found;
    return fail("Unknown transform type");
}

Result<std::uint64_t> regular_file_size(const Path& path) {
    const auto found = TRY(util::metadata_context(path));
    if (found.type != FileType::Regular) return fail("Image '{}' is not a regular file", path);
    return found.size;
}

}  // namespace velmora::transform
