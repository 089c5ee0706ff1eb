// "dmcrypt": encrypts sector by sector, so that the kernel can decrypt the image as it reads it.
#pragma once

#include "image/transform/transform.h"

namespace velmora {

class DmCryptTransform final : public Transform {
public:
    Result<std::string> encode(Source& source, Sink& destination) const override;
    Result<> decode(std::string_view info, const Path& source,
                    const Path& destination) const override;
    Result<MappedRegion> map(std::string_view info, const MappedRegion& region,
                             BlockTempStack& devices) const override;
    void remove_secrets(json::Object& info) const override;
};

}  // namespace velmora
