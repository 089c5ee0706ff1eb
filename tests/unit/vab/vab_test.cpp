#include "vab/vab.h"

#include "block_temp/stack.h"
#include "image/transform/transform.h"
#include "support.h"

namespace velmora {
namespace {

std::string big_endian(auto value, int size) {
    std::string bytes;
    while (size-- > 0) bytes += static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * size));
    return bytes;
}

struct Entry {
    std::string name = "layer.img";
    int offset = 40;
    int size = 10;
    int owner = -1;
};

/// Its data, "0123456789", stands at offset 40, and its names table has five bytes.
std::string archive_of(const std::vector<Entry>& entries) {
    std::string index;
    for (const auto& [name, offset, size, owner] : entries) {
        index += big_endian(name.size(), 2) + name + big_endian(offset, 4) + big_endian(size, 4) +
                 '\0' + big_endian(owner, 2) + big_endian(0, 4);
    }
    const std::string header =
        std::string("VAB\0\1\0", 6) + big_endian(40, 2) + big_endian(4, 2) + std::string(26, '\0');
    return header + "skip" + "0123456789" + index + std::string("root\0", 5) + big_endian(5, 2) +
           big_endian(entries.size(), 2) + big_endian(index.size(), 4) + big_endian(0x11223344, 4) +
           std::string(256, '\0');
}

class Vab : public InTempDir {
protected:
    /// Where `map` finds the layer of an archive that stands `before` and `after` other bytes.
    [[nodiscard]] Result<MappedRegion> map(const std::string& archive,
                                           const std::string& before = "",
                                           const std::string& after = "") const {
        BlockTempStack devices;
        const MappedRegion region{write("file", before + archive + after), before.size(),
                                  archive.size()};
        return transform_.map("{}", region, devices);
    }

    /// The layer as `map` finds it, or the error.
    [[nodiscard]] std::string layer_of(const std::string& archive) const {
        const auto region = map(archive);
        return region ? archive.substr(region->offset, region->size) : failure_of(region);
    }

    const Transform& transform_ = *transform::registry("vab");
};

constexpr auto invalid = "Could not open VAB";
constexpr auto missing = "VAB missing layer.img";

TEST_F(Vab, FindsTheLayerWithinTheBoundsOfTheFormat) {
    const std::pair<std::vector<Entry>, const char*> cases[] = {
        {{{}}, "0123456789"},
        {{{.name = "//layer.img", .offset = 42, .size = 3}}, "234"},
        {{{.name = std::string("layer.img\0x", 11)}}, "0123456789"},
        {{{.size = 1}, {.size = 2}, {.name = "other"}}, "01"},
        {{{.owner = 5}}, "0123456789"},
        {{}, missing},
        {{{.name = "layer.img/"}, {.name = "Layer.img"}}, missing},
        {{{.size = 11}}, invalid},
        {{{.offset = 39}}, invalid},
        {{{.offset = 0x7fffffff, .size = 0x7fffffff}}, invalid},
        {{{.owner = 6}}, invalid},
        {{{}, {.name = std::string(256, 'n')}}, invalid},
        {{{.size = -1}}, "VAB entry has a negative size"},
    };
    for (const auto& [entries, expected] : cases) {
        EXPECT_EQ(layer_of(archive_of(entries)), expected);
    }
}

TEST_F(Vab, DecodeExtractsTheLayer) {
    const auto decode = [&](const Entry& entry) {
        return failure_of(transform_.decode("{}", write("archive", archive_of({entry})), "layer"));
    };
    EXPECT_EQ(decode({.offset = 42, .size = 3}), "");
    EXPECT_EQ(read("layer"), "234");
    EXPECT_EQ(decode({.name = "other"}),
              "Failed to extract layer.img from VAB <- VAB entry not found");
    EXPECT_EQ(decode({.size = -1}),
              "Failed to extract layer.img from VAB <- VAB entry has a negative size");
}

TEST_F(Vab, AnArchiveEndsWhereItsRegionDoes) {
    const auto found = map(archive_of({{}}), "pad", std::string(4096, 'x'));
    ASSERT_EQ(failure_of(found), "");
    EXPECT_EQ(std::tuple(found->path, found->offset, found->size),
              std::tuple(Path("file"), 43U, 10U));
}

TEST_F(Vab, NoCutOrDamagedArchiveYieldsBytesFromOutsideItsData) {
    const auto good = archive_of({{}});
    for (std::size_t at = 0; at < good.size(); ++at) {
        EXPECT_EQ(layer_of(good.substr(0, at)), invalid);
        for (const char byte : {'\x01', '\x7f', '\xff'}) {
            auto damaged = good;
            damaged[at] = byte;
            if (const auto region = map(damaged)) {
                EXPECT_TRUE(region->offset >= 40 && region->offset + region->size <= 50) << at;
            }
        }
    }
    for (const std::size_t checked :
         {std::size_t{0}, std::size_t{4}, std::size_t{7}, good.size() - 257}) {
        auto damaged = good;
        ++damaged[checked];
        EXPECT_EQ(layer_of(damaged), invalid) << checked;
    }
}

}  // namespace
}  // namespace velmora
