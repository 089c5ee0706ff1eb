#include <algorithm>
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

/// Whatever is not a regular file has no lines.
Result<std::string> read_lines(const Path& file) {
    const auto found = TRY(util::metadata_if_exists(file));
    if (!found || found->type != FileType::Regular) return "";
    return util::read_file(file);
}

std::vector<ImageReference> parse_lines(std::string_view text) {
    std::vector<ImageReference> references;
    for (const auto line : util::split(text, "\n")) {
        if (auto reference = ImageReference::from_str(line)) {
            references.push_back(*std::move(reference));
        }
    }
    return references;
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

/// What to blank so that `text` reads as `wanted`: the lines that go, and the tags that go from
/// the lines that stay. Nothing if `wanted` holds more than that.
std::optional<std::vector<Erasure>> erasures_to(std::string_view text,
                                                std::span<const ImageReference> wanted) {
    std::vector<Erasure> erasures;
    std::size_t start = 0;
    for (const auto line : util::split(text, "\n")) {
        const auto found = ImageReference::from_str(line);
        auto tags = found && !wanted.empty() ? tag_erasures(line, start, *found, wanted.front())
                                             : std::nullopt;
        if (tags) {
            std::ranges::move(*tags, std::back_inserter(erasures));
            wanted = wanted.subspan(1);
        } else if (found) {
            // Without the first digit of its blob's hash, the line no longer reads as a reference.
            // The rest stays as it is until the file is next written whole: blanking more of it at
            // once could, cut short by a power failure, leave a tail that reads as a line of its
            // own.
            const auto fields = line.substr(line.find_first_not_of(util::ascii_whitespace));
            erasures.push_back(erasure_of(fields.substr(0, 1), line, start));
        }
        start += line.size() + 1;
    }
    if (!wanted.empty()) return std::nullopt;
    return erasures;
}

/// The rewrite of `path` to `text`, the lines of `wanted`, made in the file itself. Answers false,
/// having changed nothing, if it would take more than cutting or blanking, or if the file has
/// other names, which a rewrite would have left as they were.
Result<bool> erase_in_place(const Path& path, std::string_view text,
                            std::span<const ImageReference> wanted) {
    auto file = TRY(File::open_read_write(path));
    if (TRY(file.metadata()).links != 1) return false;
    const auto old = TRY(file.read_to_end());
    if (old.starts_with(text)) {
        TRY(file.truncate(text.size()));
        TRY(file.sync());
        return true;
    }

    const auto erasures = erasures_to(old, wanted);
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
    return parse_lines(TRY(read_lines(TRY(image_refs_path(name)))));
}

Result<> ImageFs::write_image_refs(const std::string& name,
                                   std::span<const ImageReference> references) {
    const Path file = TRY(image_refs_path(name));
    std::string text;
    for (const auto& reference : references) {
        TRY(imagefs::check_name_and_tags(name, reference.tags));
        text += reference.to_line() + '\n';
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
    auto text = TRY(read_lines(file));
    if (std::ranges::count(parse_lines(text), reference.object_id, &ImageReference::object_id) !=
        0) {
        return fail("Image reference already present");
    }
    // The old lines stay byte for byte, those that we cannot parse too.
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    return rewrite_file(file, text + reference.to_line() + '\n');
}

Result<ImageFs::Survey<std::vector<ImageReference>>> ImageFs::image_refs() const {
    const Path dir = root_ / layout::meta_images;
    Survey<std::vector<ImageReference>> survey;
    for (const auto& [name, type] : TRY(util::read_dir_if_exists(dir))) {
        if (type != FileType::Regular) continue;
        const Path file = dir / name;
        if (auto text = util::read_file(file)) {
            std::ranges::move(parse_lines(*text), std::back_inserter(survey.found));
        } else if (!survey.gap) {
            survey.gap =
                std::move(text).error().context("Failed to read image references '{}'", file);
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
