/*
 * Lists the entries of an archive, which may lie inside a larger file from `base` on. read_entries
 * reads the header, then the trailer, which tells where the index starts, and then walks the
 * index. The first two steps fill the Layout that parse_entry checks each entry against, so their
 * order before the walk matters. A failed check or a short read ends it all, and the open
 * functions answer with nullopt. The entries' data is not read here; an entry says where it is.
 */
#include "vab/vab.h"

#include <algorithm>
#include <ranges>

// An archive is a header, the entries' data, an index, a table of owner names and a trailer, with
// every integer big-endian. No length in it is believed: each read is at most 64 KiB and must be
// met in full.

namespace velmora {
namespace {

using namespace std::string_view_literals;

// The sv literal keeps all five bytes, where a view made from a plain char pointer would end at
// the NUL.
constexpr auto magic_and_version = "VAB\0\1"sv;
constexpr std::size_t header_size = 36;
constexpr std::size_t trailer_size = 12;
// Counts from the archive's end back to the trailer's start. The trailer takes 12 of these bytes,
// and the 256 after it are not read.
constexpr std::uint32_t trailer_from_end = 268;
constexpr std::uint32_t trailer_marker = 0x11223344;
constexpr std::size_t max_name_length = 255;
/// What follows the name in an index entry.
constexpr std::size_t entry_tail_size = 15;

// The caller must make sure that both bytes are there. The bytes 01 0c give 0x100 + 0x0c = 268.
std::uint16_t be16_at(ByteView bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] * 0x100U + bytes[at + 1]);
}

std::uint32_t be32_at(ByteView bytes, std::size_t at) {
    return be16_at(bytes, at) * 0x10000U + be16_at(bytes, at + 2);
}

Result<> require(bool condition) {
    if (!condition) return fail(ErrorKind::InvalidData);
    return {};
}

Result<Bytes> vab_read_block(File& file, std::size_t length) {
    Bytes block(length);
    TRY(require(TRY(file.read(block)) == length));
    return block;
}

/// The format computes its positions in 32 bits, and lets them wrap.
struct Layout {
    std::int64_t base = 0;
    std::uint32_t data_start = 0;
    std::uint32_t index_start = 0;
    std::uint32_t index_size = 0;
    std::uint16_t entry_count = 0;
    std::uint16_t names_size = 0;
};

Result<> read_header(File& file, Layout& layout) {
    TRY(file.seek(static_cast<std::uint64_t>(layout.base)));
    const auto header = TRY(vab_read_block(file, header_size));
    TRY(require(text_of(header).starts_with(magic_and_version)));

    // Six blocks follow, of no interest to us. The fifth is counted but does not have to be there.
    std::size_t length = header_size;
    // These are the places in the header of the blocks' 16-bit lengths. The blocks are read only
    // to show that they are there, and the lengths plus the 36 bytes of the header must equal the
    // total stored at 6.
    for (const std::size_t at : {8U, 10U, 12U, 14U, 16U, 18U}) {
        length += be16_at(header, at);
        if (at != 16) TRY(vab_read_block(file, be16_at(header, at)));
    }
    layout.data_start = static_cast<std::uint32_t>(layout.base + be16_at(header, 6));
    return require(length == be16_at(header, 6));
}

Result<> read_trailer(File& file, std::uint64_t size, Layout& layout) {
    const std::uint32_t position = static_cast<std::uint32_t>(layout.base) +
                                   static_cast<std::uint32_t>(size) - trailer_from_end;
    TRY(file.seek(position));
    const auto trailer = TRY(vab_read_block(file, trailer_size));
    TRY(require(be32_at(trailer, 8) == trailer_marker));

    layout.names_size = be16_at(trailer, 0);
    layout.entry_count = be16_at(trailer, 2);
    layout.index_size = be32_at(trailer, 4);
    // With base 0 and size 1000 the trailer is at 732. If the names take 20 bytes and the index
    // 100, the names start at 712 and the index at 612.
    layout.index_start = position - layout.names_size - layout.index_size;

    TRY(file.seek(position - layout.names_size));
    // The names are read and dropped; what counts is that the file holds them.
    TRY(vab_read_block(file, layout.names_size));
    return {};
}

Result<VabEntry> parse_entry(std::string_view name, ByteView tail, const Layout& layout) {
    // The index counts offsets from the archive's start, and adding the base makes them positions
    // in the file.
    const std::int64_t offset = layout.base + static_cast<std::int32_t>(be32_at(tail, 0));
    const std::int64_t size = static_cast<std::int32_t>(be32_at(tail, 4));
    const auto owner = static_cast<std::int16_t>(be16_at(tail, 9));
    const auto group = static_cast<std::int16_t>(be16_at(tail, 11));
    TRY(require(offset >= layout.data_start && offset + size <= layout.index_start));
    TRY(require(owner <= layout.names_size && group <= layout.names_size));

    // What follows a NUL is cut off and leading slashes go, so "/layer.img" is kept as
    // "layer.img", the form that find_layer asks for.
    name = name.substr(0, name.find('\0'));
    while (name.starts_with('/')) name.remove_prefix(1);
    return VabEntry{std::string(name), offset, size};
}

Result<std::vector<VabEntry>> read_entries(File& file, std::int64_t base, std::uint64_t size) {
    Layout layout{.base = base};
    TRY(read_header(file, layout));
    TRY(read_trailer(file, size, layout));

    TRY(file.seek(layout.index_start));
    std::vector<VabEntry> entries;
    std::size_t used = 0;
    while (entries.size() < layout.entry_count) {
        const std::size_t name_length = be16_at(TRY(vab_read_block(file, 2)), 0);
        // An entry with a name of 9 bytes uses 2 + 9 + 15 = 26. The sum is checked against the
        // index size before the rest is read, which keeps that read to at most 270 bytes.
        used += 2 + name_length + entry_tail_size;
        TRY(require(name_length <= max_name_length && used <= layout.index_size));
        const auto rest = TRY(vab_read_block(file, name_length + entry_tail_size));
        entries.push_back(TRY(parse_entry(text_of(rest).substr(0, name_length),
                                          ByteView(rest).subspan(name_length), layout)));
    }
    return entries;
}

}  // namespace

std::optional<VabArchive> vab_open(const Path& path) {
    auto file = File::open_at_once(path);
    if (!file) return std::nullopt;
    // This leaves the file at its end, which does no harm because read_header seeks before it
    // reads.
    const auto size = file->seek_to_end();
    if (!size) return std::nullopt;
    return vab_open_fd(*std::move(file), 0, *size);
}

// Takes over the file and hands it on inside the archive. Why a reading failed is not passed on.
std::optional<VabArchive> vab_open_fd(File file, std::int64_t base, std::uint64_t size) {
    auto entries = read_entries(file, base, size);
    if (!entries) return std::nullopt;
    return VabArchive{std::move(file), *std::move(entries)};
}

const VabEntry* vab_find(const VabArchive& archive, std::string_view name) {
    // Searches from the back, so that of several entries with one name the last one wins. The
    // pointer answered leads into the archive's entries and is good only as long as they are.
    const auto last_first = std::views::reverse(archive.entries);
    const auto found = std::ranges::find(last_first, name, &VabEntry::name);
    return found != last_first.end() ? &*found : nullptr;
}

const VabEntry* vab::find_layer(const VabArchive& archive) {
    return vab_find(archive, "layer.img");
}

}  // namespace velmora
