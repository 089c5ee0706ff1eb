// "dmverity": appends a hash tree and error-correction data, against which the kernel checks every
// read. It cannot be decoded.
#pragma once

#include "image/transform/transform.h"

namespace velmora {

class DmVerityTransform final : public Transform {
public:
    Result<std::string> encode(Source& source, Sink& destination) const override;
    Result<> decode(std::string_view info, const Path& source,
                    const Path& destination) const override;
    Result<MappedRegion> map(std::string_view info, const MappedRegion& region,
                             BlockTempStack& devices) const override;
};

}  // namespace velmora
