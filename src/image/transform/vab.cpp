/*
 * Locates the layer inside a VAB archive. decode copies its bytes into a file of their own, while
 * map only describes where they lie, so that they can be used in place. Both open the archive,
 * look up the layer and let region_of turn its entry into a region.
 */
#include "image/transform/vab.h"

#include "vab/vab.h"

namespace velmora {
namespace {

// The entry's size is signed. Without the check, a size of -1 would be cast to 2^64 - 1. The
// region keeps the archive's path and its verified flag.
Result<MappedRegion> region_of(const VabEntry& layer, const MappedRegion& archive) {
    if (layer.size < 0) return fail("VAB entry has a negative size");
    return MappedRegion{.path = archive.path,
                        .offset = static_cast<std::uint64_t>(layer.offset),
                        .size = static_cast<std::uint64_t>(layer.size),
                        .verified = archive.verified};
}

Result<> extract_layer(VabArchive archive, const Path& source, const Path& destination) {
    const VabEntry* layer = vab::find_layer(archive);
    if (layer == nullptr) return fail("VAB entry not found");
    const auto region = TRY(region_of(*layer, MappedRegion{.path = source}));

    // Seek and region come first, because the file is then moved into the Source. The limit ends
    // the copy with the layer, not with the archive.
    TRY(archive.file.seek(region.offset));
    Source input(std::move(archive.file), source);
    input.limit_to(region.size);
    return util::write_stream(destination, [&](Sink& output) { return util::copy(input, output); });
}

}  // namespace

Result<std::string> VabTransform::encode(Source& /*source*/, Sink& /*destination*/) const {
    return fail("Vab Transform does not support encode");
}

Result<> VabTransform::decode(std::string_view /*info*/, const Path& source,
                              const Path& destination) const {
    auto archive = vab_open(source);
    if (!archive) return fail("Could not open VAB");
    return extract_layer(*std::move(archive), source, destination)
        .context("Failed to extract layer.img from VAB");
}

Result<MappedRegion> VabTransform::map(std::string_view /*info*/, const MappedRegion& region,
                                       BlockTempStack& /*devices*/) const {
    // The archive ends where the region does, which is not always where its device ends.
    auto file = File::open_at_once(region.path);
    // A file that cannot be opened and an archive that cannot be read both end as nullopt, and so
    // in one message.
    const auto archive =
        file ? vab_open_fd(*std::move(file), static_cast<std::int64_t>(region.offset), region.size)
             : std::nullopt;
    if (!archive) return fail("Could not open VAB");
    const VabEntry* layer = vab::find_layer(*archive);
    if (layer == nullptr) return fail("VAB missing layer.img");
    return region_of(*layer, region);
}

}  // namespace velmora
