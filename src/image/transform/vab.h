// "vab": finds the image inside a VAB archive. We make no archives, so it cannot encode.
#pragma once

#include "image/transform/transform.h"

namespace velmora {

class VabTransform final : public Transform {
public:
    Result<std::string> encode(Source& source, Sink& destination) const override;
    Result<> decode(std::string_view info, const Path& source,
                    const Path& destination) const override;
    Result<MappedRegion> map(std::string_view info, const MappedRegion& region,
                             BlockTempStack& devices) const override;
};

}  // namespace velmora
