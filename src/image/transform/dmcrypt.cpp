#include "image/transform/dmcrypt.h"

#include "image/transform/mapping.h"
#include "image/transform/xts.h"
#include "util/hex.h"

namespace velmora {
namespace {

Result<std::uint64_t> whole_sectors_size(const Path& image) {
    const auto size = TRY(transform::regular_file_size(image));
    if (size % DmTable::sector_size != 0) {
        return fail("Image '{}' size is not a multiple of 512", image);
    }
    return size;
}

/// The kernel takes a table only in whole blocks of the device below: 4096 bytes under dm-verity,
/// where the image may end inside the last one. A device is whole blocks long, so that block is
/// there to be read, and what it holds beyond the image is never looked at.
Result<std::uint64_t> table_sectors(std::uint64_t image_size, const Path& device) {
    auto below = TRY(File::open_at_once(device), "Failed to open '{}'", device);
    const auto block =
        TRY(below.logical_block_size(), "Failed to find the block size of '{}'", device);
    return (image_size + block - 1) / block * block / DmTable::sector_size;
}

}  // namespace

Result<std::string> DmCryptTransform::encode(Source& source, Sink& destination) const {
    const auto size = TRY(whole_sectors_size(source.path()));
    const auto info = TRY(CryptInfo::generate(CryptAlg::AesXtsPlain64, size));
    TRY(crypt::cipher_stream(info, crypt::Direction::Encrypt, source, destination));
    return info.to_text();
}

Result<> DmCryptTransform::decode(std::string_view info, const Path& source,
                                  const Path& destination) const {
    const auto cipher = TRY(CryptInfo::read(info, CryptAlg::AesXtsPlain64));
    TRY(whole_sectors_size(source));
    return crypt::decrypt_file(cipher, source, destination);
}

Result<MappedRegion> DmCryptTransform::map(std::string_view info, const MappedRegion& region,
                                           BlockTempStack& devices) const {
    const auto cipher = TRY(CryptInfo::read(info, CryptAlg::AesXtsPlain64));
    const auto table = [&](const Path& device) -> Result<DmTable> {
        return DmTable{TRY(table_sectors(cipher.len, device)), "crypt",
                       fmt::format("aes-xts-plain64 {} 0 {} 0", hex::encode(cipher.key), device)};
    };
    const transform::Mapping mapping{.name_suffix = "-crypt", .table = table, .names_stages = true};
    const auto node = TRY(transform::map_device(region, mapping, devices),
                          "Failed to map dmcrypt transform for '{}'", region.path);
    return MappedRegion{.path = node, .size = cipher.len, .verified = region.verified};
}

void DmCryptTransform::remove_secrets(json::Object& info) const { crypt::hide_key(info); }

}  // namespace velmora
