#include <algorithm>

#include "imagefs/imagefs.h"
#include "util/fs.h"
#include "util/text.h"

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
    if (!text.empty()) return rewrite_file(file, text);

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

Result<ImageReference> ImageFs::find_image(const ImageFilter& filter) const {
    auto matches = TRY(matching_image_refs(filter), "Failed to read image refs");
    if (matches.empty()) return fail("No images match image filter");
    if (matches.size() > 1) return fail("More than one image matches filter");
    return std::move(matches.front());
}

}  // namespace velmora
