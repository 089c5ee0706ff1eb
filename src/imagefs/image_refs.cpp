#include <algorithm>
#include <array>
#include <concepts>
#include <ranges>

#include "imagefs/imagefs.h"
#include "util/fs.h"
#include "util/text.h"

// A references file is replaced through tmp/ like any other, and that takes a free block and inode.
// A disk that has none must still let versions and tags be taken away, since that is how room is
// made. Such a rewrite is then made in the file itself, by writes that each leave it reading as the
// old lines or the new: a cut at the end, blanks over a tag that goes, which a reader takes for the
// whitespace between fields, and a blank over the first digit of a line that goes, which then no
// longer reads. What else would shrink the file in place could be stopped half way, and a new line
// or tag needs the room that there is not. Each of those writes takes away whole lines or whole
// tags, so a removal of several that is stopped half way has taken some of them, and finishes when
// it is made again.

namespace velmora {
namespace {

/// A line of a references file that holds more than whitespace, from its first field on.
struct Line {
    std::string_view text;
    /// Where `text` starts in the file.
    std::uint64_t offset;
};

/// One bit for each byte of `util::ascii_whitespace`, which all lie below 64.
constexpr std::uint64_t blanks = [] {
    std::uint64_t bits = 0;
    for (const char c : util::ascii_whitespace) {
        bits |= std::uint64_t{1} << static_cast<unsigned>(c);
    }
    return bits;
}();

/// A test of one bit, so that a run of blank lines is scanned about as fast as it is read.
constexpr bool is_blank(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 64 && ((blanks >> byte) & 1U) != 0;
}

/// Hands `use` each line of `file` that holds more than whitespace, in order. The file is read in
/// blocks, and blank lines, like the blanks before a line's first field, are only passed over: they
/// cost no memory, and no more time than reading them. Only a line that a block ends within is
/// copied, and no line may be longer than `max_read_size`.
Result<> for_each_line(File& file, const std::invocable<Line> auto& use) {
    std::array<std::uint8_t, 65536> block;
    // The start of a line that the last block ended within. It begins with a field, and so is
    // empty exactly between lines.
    std::string carried;
    std::uint64_t start = 0;
    for (std::uint64_t offset = 0;;) {
        const std::size_t count = TRY(file.read_some(block));
        if (count == 0) break;
        auto rest = text_of(std::span(block).first(count));
        while (!rest.empty()) {
            if (carried.empty()) {
                rest = {std::ranges::find_if_not(rest, is_blank), rest.end()};
                if (rest.empty()) break;
                start = offset + (count - rest.size());
            }
            const auto end = rest.find('\n');
            const auto piece = rest.substr(0, end);
            if (end == std::string_view::npos) {
                if (carried.size() + piece.size() > max_read_size) {
                    return fail(std::errc::file_too_large);
                }
                carried += piece;
                break;
            }
            if (carried.empty()) {
                TRY(use(Line{piece, start}));
            } else {
                carried += piece;
                TRY(use(Line{carried, start}));
                carried.clear();
            }
            rest.remove_prefix(end + 1);
        }
        offset += count;
    }
    if (!carried.empty()) TRY(use(Line{carried, start}));
    return {};
}

/// Adds the lines of a file that read as references to `references`: all of them, or if it
/// cannot be read to its end, none.
Result<> read_references(const Path& path, std::vector<ImageReference>& references) {
    auto file = TRY(File::open(path));
    const auto before = references.size();
    auto read = for_each_line(file, [&](const Line& line) -> Result<> {
        if (auto reference = ImageReference::parse_line(line.text)) {
            references.push_back(*std::move(reference));
        }
        return {};
    });
    if (!read) references.resize(before);
    return read;
}

/// Whatever is not a regular file has no lines.
Result<bool> has_lines(const Path& path) {
    const auto found = TRY(util::metadata_if_exists(path));
    return found && found->type == FileType::Regular;
}

/// A disk writes a sector whole or not at all, and a kill cannot stop a write within one either.
constexpr std::size_t sector_size = 512;

/// Bytes of a references file to overwrite with blanks.
struct Erasure {
    std::size_t offset;
    std::size_t size;

    [[nodiscard]] bool in_one_sector() const {
        return offset / sector_size == (offset + size - 1) / sector_size;
    }
};

/// Where `part`, a piece of `line`, lies in the file, when the line starts at `start`.
Erasure erasure_of(std::string_view part, std::string_view line, std::size_t start) {
    return {start + static_cast<std::size_t>(part.data() - line.data()), part.size()};
}

/// The tags to blank in `line`, which reads as `found`, so that it reads as `wanted`.
std::optional<std::vector<Erasure>> tag_erasures(std::string_view line, std::size_t start,
                                                 const ImageReference& found,
                                                 const ImageReference& wanted) {
    if (!found.same_version(wanted) || found.reserved != wanted.reserved) return std::nullopt;
    std::vector<Erasure> erasures;
    auto kept = wanted.tags.begin();
    for (const auto word : util::words(line) | std::views::drop(4)) {
        if (kept != wanted.tags.end() && word == *kept) {
            ++kept;
        } else {
            erasures.push_back(erasure_of(word, line, start));
        }
    }
    if (kept != wanted.tags.end()) return std::nullopt;
    return erasures;
}

/// What to blank so that `file` reads as `wanted`: the lines that go, and the tags that go from
/// the lines that stay. Nothing if `wanted` holds more than that.
Result<std::optional<std::vector<Erasure>>> erasures_to(File& file,
                                                        std::span<const ImageReference> wanted) {
    std::vector<Erasure> erasures;
    TRY(for_each_line(file, [&](const Line& line) -> Result<> {
        const auto found = ImageReference::parse_line(line.text);
        auto tags = found && !wanted.empty()
                        ? tag_erasures(line.text, line.offset, *found, wanted.front())
                        : std::nullopt;
        if (tags) {
            std::ranges::move(*tags, std::back_inserter(erasures));
            wanted = wanted.subspan(1);
        } else if (found) {
            // Without the first digit of its blob's hash, the line no longer reads as a reference.
            // The rest stays as it is until the file is next written whole: blanking more of it at
            // once could, cut short by a power failure, leave a tail that reads as a line of its
            // own.
            erasures.push_back({line.offset, 1});
        }
        return {};
    }));
    if (!wanted.empty()) return std::nullopt;
    return erasures;
}

/// Whether `file` starts with `text`.
Result<bool> starts_with(File& file, std::string_view text) {
    Bytes head(text.size());
    return TRY(file.read(head)) == head.size() && text_of(head) == text;
}

/// The rewrite of `path` to `text`, the lines of `wanted`, made in the file itself. Answers false,
/// having changed nothing, if it would take more than cutting or blanking, or if the file has
/// other names, which a rewrite would have left as they were. Blank lines stay where they are, as
/// the lines around them do.
Result<bool> erase_in_place(const Path& path, std::string_view text,
                            std::span<const ImageReference> wanted) {
    auto file = TRY(File::open_read_write(path));
    if (TRY(file.metadata()).links != 1) return false;
    if (TRY(starts_with(file, text))) {
        TRY(file.truncate(text.size()));
        TRY(file.sync());
        return true;
    }

    TRY(file.seek(0));
    const auto erasures = TRY(erasures_to(file, wanted));
    if (!erasures || !std::ranges::all_of(*erasures, &Erasure::in_one_sector)) return false;
    for (const auto& erasure : *erasures) {
        TRY(file.seek(erasure.offset));
        TRY(file.write(bytes_of(std::string(erasure.size, ' '))));
    }
    TRY(file.sync());
    return true;
}

bool is_field(std::string_view text) {
    return !text.empty() && !util::has_whitespace(text) && util::is_utf8(text);
}

Result<> check_name(std::string_view name) {
    if (util::is_plain_name(name) && is_field(name)) return {};
    return fail(
        "Invalid image name '{}': it must be one file name, in UTF-8 and without whitespace", name);
}

}  // namespace

Result<> imagefs::check_name_and_tags(std::string_view name, std::span<const std::string> tags) {
    TRY(check_name(name));
    const auto bad = std::ranges::find_if_not(tags, is_field);
    if (bad == tags.end()) return {};
    return fail("Invalid image tag '{}': it must be UTF-8, without whitespace and not empty", *bad);
}

Result<Path> ImageFs::image_refs_path(const std::string& name) const {
    TRY(check_name(name));
    return root_ / layout::meta_images / name;
}

Result<std::vector<ImageReference>> ImageFs::read_image_refs(const std::string& name) const {
    const Path file = TRY(image_refs_path(name));
    std::vector<ImageReference> references;
    if (TRY(has_lines(file))) TRY(read_references(file, references));
    return references;
}

Result<> ImageFs::write_image_refs(const std::string& name,
                                   std::span<const ImageReference> references) {
    const Path file = TRY(image_refs_path(name));
    std::size_t size = 0;
    for (const auto& reference : references) {
        TRY(imagefs::check_name_and_tags(name, reference.tags));
        size += reference.to_line().size() + 1;
    }
    // Sized before it is written: a text that grows as it goes can leave the heap holding twice
    // what it does.
    std::string text;
    text.reserve(size);
    for (const auto& reference : references) {
        text += reference.to_line();
        text += '\n';
    }
    TRY(util::metadata(file));
    if (!text.empty()) {
        auto rewritten = rewrite_file(file, text);
        if (rewritten || !rewritten.error().is(std::errc::no_space_on_device)) return rewritten;
        if (TRY(erase_in_place(file, text, references))) return {};
        return rewritten;
    }

    // Takes no space, so the last version of an image can be removed from a full disk.
    TRY(make_writable());
    TRY(util::remove_file(file));
    return util::sync_directory(file.parent_path());
}

Result<bool> ImageFs::image_tags_in_use(const std::string& name,
                                        std::span<const std::string> tags) const {
    return std::ranges::any_of(TRY(read_image_refs(name)), [&](const ImageReference& existing) {
        return std::ranges::find_first_of(tags, existing.tags) != tags.end();
    });
}

Result<> ImageFs::append_image_ref(const ImageReference& reference) {
    const Path file = TRY(image_refs_path(reference.name));
    // The old lines stay as they are from their first field on, those that we cannot parse too.
    // Blank lines, which hold nothing that a reader could take, go.
    std::string text;
    bool present = false;
    if (TRY(has_lines(file))) {
        auto old = TRY(File::open(file));
        TRY(for_each_line(old, [&](const Line& line) -> Result<> {
            const auto existing = ImageReference::parse_line(line.text);
            present = present || (existing && existing->object_id == reference.object_id);
            text += line.text;
            text += '\n';
            return {};
        }));
    }
    if (present) return fail("Image reference already present");
    text += reference.to_line();
    text += '\n';
    return rewrite_file(file, text);
}

Result<ImageFs::Survey<std::vector<ImageReference>>> ImageFs::image_refs() const {
    const Path dir = root_ / layout::meta_images;
    Survey<std::vector<ImageReference>> survey;
    for (const auto& [name, type] : TRY(util::read_dir_if_exists(dir))) {
        if (type != FileType::Regular) continue;
        const Path file = dir / name;
        if (auto read = read_references(file, survey.found); !read && !survey.gap) {
            survey.gap =
                std::move(read).error().context("Failed to read image references '{}'", file);
        }
    }
    return survey;
}

Result<std::vector<ImageReference>> ImageFs::matching_image_refs(const ImageFilter& filter) const {
    auto references = TRY(image_refs()).found;
    std::erase_if(references,
                  [&](const ImageReference& reference) { return !filter.matches(reference); });
    return references;
}

namespace {

Result<ImageReference> only_match(std::vector<ImageReference> matches) {
    if (matches.empty()) return fail("No images match image filter");
    if (matches.size() > 1) return fail("More than one image matches filter");
    return std::move(matches.front());
}

}  // namespace

Result<ImageReference> ImageFs::find_image(const ImageFilter& filter) const {
    return only_match(TRY(matching_image_refs(filter), "Failed to read image refs"));
}

Result<ImageReference> ImageFs::find_image(const ImageFilter& filter, const ImageCatalog& catalog) {
    std::vector<ImageReference> matches;
    const auto take_if_matching = [&](const ImageReference& reference) {
        if (filter.matches(reference)) matches.push_back(reference);
    };
    // A filter that names an image looks at the lines of that name alone.
    const auto* named = std::get_if<ImageFilter::NameTag>(&filter.selector);
    if (named == nullptr || !named->name) {
        std::ranges::for_each(catalog.references_, take_if_matching);
    } else if (const auto found = catalog.by_name_.find(*named->name);
               found != catalog.by_name_.end()) {
        for (const auto index : found->second) take_if_matching(catalog.references_[index]);
    }
    return only_match(std::move(matches));
}

}  // namespace velmora
