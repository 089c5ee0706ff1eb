#include "image/transform/dmverity.h"

#include <algorithm>

#include "image/transform/mapping.h"
#include "util/child.h"
#include "util/durable.h"
#include "util/field_codec.h"
#include "util/fs.h"

namespace velmora {
namespace {

/// Of data and of hashes. Like SHA-256 and the two FEC roots, it is veritysetup's default.
constexpr std::uint64_t block_size = 4096;

/// An encoded file is the image, then the hash tree, then the FEC data.
struct DmVerityInfo {
    static record::Read<DmVerityInfo> read(const json::Value& value) {
        DmVerityInfo info;
        TRY(record::read(
            value, {"DmVerityInfo"},
            {record::required("hash", info.hash, field_codec::bytes_from_hex),
             record::required("salt", info.salt, field_codec::bytes_from_hex),
             record::required("hash_offset", info.hash_offset, field_codec::u64_from_string),
             record::required("fec_offset", info.fec_offset, field_codec::u64_from_string)}));
        return info;
    }

    [[nodiscard]] std::string to_text() const {
        return json::compact(json::Object{{"hash", field_codec::bytes_to_hex(hash)},
                                          {"salt", field_codec::bytes_to_hex(salt)},
                                          {"hash_offset", field_codec::u64_to_string(hash_offset)},
                                          {"fec_offset", field_codec::u64_to_string(fec_offset)}});
    }

    [[nodiscard]] DmTable table(const Path& device) const {
        using namespace fmt::literals;
        return {
            hash_offset / DmTable::sector_size, "verity",
            fmt::format("1 {dev} {dev} {bs} {bs} {data} {data} sha256 {hash} {salt} 8 "
                        "use_fec_from_device {dev} fec_roots 2 fec_start {fec} fec_blocks {fec}",
                        "dev"_a = device.native(), "bs"_a = block_size,
                        "data"_a = hash_offset / block_size, "fec"_a = fec_offset / block_size,
                        "hash"_a = hex::encode(hash), "salt"_a = hex::encode(salt))};
    }

    Bytes hash;
    Bytes salt;
    std::uint64_t hash_offset = 0;
    std::uint64_t fec_offset = 0;
};

/// Finds `label` followed by a digest that ends its line, and leaves `report` at that line's end.
std::optional<Bytes> take_digest(std::string_view& report, std::string_view label) {
    while (report.contains(label)) {
        report.remove_prefix(report.find(label) + label.size());
        const auto start =
            std::min(report.find_first_not_of(util::ascii_whitespace), report.size());
        const auto end = report.find('\n', start);
        const auto digest = hex::decode_hash(report.substr(start, end - start));
        if (digest && end != std::string_view::npos) {
            report.remove_prefix(end);
            return Bytes(digest->begin(), digest->end());
        }
    }
    return std::nullopt;
}

std::string as_operand(const Path& path) {
    return path.native().starts_with('-') ? "./" + path.native() : path.native();
}

/// Fills the two files, and gives the root hash and the salt.
Result<DmVerityInfo> run_veritysetup(const Path& data, const Path& hash_tree, const Path& fec) {
    constexpr auto unusable = "Could not parse veritysetup output";
    const auto output =
        TRY(Child::run({"veritysetup", "--no-superblock", "--fec-device=" + fec.native(), "format",
                        as_operand(data), as_operand(hash_tree)}),
            "Failed to run veritysetup");
    if (!output.succeeded) {
        const auto reason = util::trim(output.err);
        return reason.empty() ? fail(unusable) : fail(Error(std::string(reason)).context(unusable));
    }

    std::string_view report = output.out;
    auto salt = take_digest(report, "\nSalt:");
    auto hash = take_digest(report, "\nRoot hash:");
    if (!salt || !hash) return fail(unusable);
    return DmVerityInfo{.hash = *std::move(hash), .salt = *std::move(salt)};
}

/// Gives the offset at which the file now begins in the destination.
Result<std::uint64_t> append(const Path& file, Sink& destination) {
    const auto offset = destination.bytes_passed();
    auto source = TRY(Source::open(file));
    TRY(util::copy(source, destination));
    return offset;
}

}  // namespace

Result<std::string> DmVerityTransform::encode(Source& source, Sink& destination) const {
    TRY(transform::regular_file_size(source.path()));
    const auto hash_tree = TRY(StagedFile::create(util::system_temp_dir()));
    const auto fec = TRY(StagedFile::create(util::system_temp_dir()));

    // The kernel wants the tree on a block boundary, and veritysetup leaves a partial block out of
    // it. So such a source is padded, and the padded copy is what gets hashed.
    TRY(util::copy(source, destination));
    const Bytes padding((block_size - destination.bytes_passed() % block_size) % block_size);
    TRY(destination.write(padding));
    const Path& data = padding.empty() ? source.path() : destination.path();

    auto info = TRY(run_veritysetup(data, hash_tree.path(), fec.path()));
    info.hash_offset = TRY(append(hash_tree.path(), destination));
    info.fec_offset = TRY(append(fec.path(), destination));
    return info.to_text();
}

Result<> DmVerityTransform::decode(std::string_view info, const Path& /*source*/,
                                   const Path& /*destination*/) const {
    TRY(record::from_json(info, DmVerityInfo::read));
    return fail("dmverity decode Unsupported");
}

Result<MappedRegion> DmVerityTransform::map(std::string_view info, const MappedRegion& region,
                                            BlockTempStack& devices) const {
    const auto verity = TRY(record::from_json(info, DmVerityInfo::read));
    const transform::Mapping mapping{.name_suffix = "-verity",
                                     .table = std::bind_front(&DmVerityInfo::table, verity)};
    const auto node = TRY(transform::map_device(region, mapping, devices));
    // What it protects was padded to whole blocks. How much of that is data, only the record knows.
    return MappedRegion{.path = node, .size = verity.hash_offset, .verified = true};
}

}  // namespace velmora
