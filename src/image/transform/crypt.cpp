#include "image/transform/crypt.h"

#include "image/transform/xts.h"

namespace velmora {

Result<std::string> CryptTransform::encode(Source& source, Sink& destination) const {
    const auto size = TRY(transform::regular_file_size(source.path()));
    const auto info = TRY(CryptInfo::generate(CryptAlg::AesXts, size));
    TRY(crypt::cipher_stream(info, crypt::Direction::Encrypt, source, destination),
        "Failed to encrypt file '{}'", source.path());
    return info.to_text();
}

Result<> CryptTransform::decode(std::string_view info, const Path& source,
                                const Path& destination) const {
    const auto cipher = TRY(CryptInfo::read(info, CryptAlg::AesXts));
    TRY(transform::regular_file_size(source));
    return crypt::decrypt_file(cipher, source, destination)
        .context("Failed to decrypt file '{}'", source);
}

Result<MappedRegion> CryptTransform::map(std::string_view /*info*/, const MappedRegion& /*region*/,
                                         BlockTempStack& /*devices*/) const {
    return fail("Crypt Transform does not support mapping");
}

void CryptTransform::remove_secrets(json::Object& info) const { crypt::hide_key(info); }

}  // namespace velmora
