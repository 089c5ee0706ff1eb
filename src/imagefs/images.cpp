#include "imagefs/imagefs.h"
#include "util/durable.h"
#include "util/fs.h"

// A version is written blob first and line last, so a line never names what is not there yet. What
// a failure leaves without a line, the next collection takes.

namespace velmora {

Result<ImageRecord> ImageFs::read_image_record(const ImageReference& reference) const {
    return ImageRecord::from_reference(reference, TRY(read_meta_object(reference.object_id)));
}

void ImageCatalog::add_by_source(BySource& by_source, StoredImage image) {
    for (auto& transform : image.record.vitals.transforms) transform.info = {};
    const auto& origin = image.record.origin;
    by_source.emplace(std::pair(origin.srcFilesize, origin.srcSha256), std::move(image));
}

void ImageCatalog::add_reference(ImageReference reference) {
    by_name_[reference.name].push_back(references_.size());
    references_.push_back(std::move(reference));
}

void ImageCatalog::add(StoredImage image) {
    add_reference(image.reference);
    if (by_source_) add_by_source(*by_source_, std::move(image));
}

Result<ImageCatalog> ImageFs::catalog() const {
    ImageCatalog catalog;
    for (auto& reference : TRY(matching_image_refs({})))
        catalog.add_reference(std::move(reference));
    return catalog;
}

Result<std::optional<StoredImage>> ImageFs::find_equivalent_image(ImageSpec& spec,
                                                                  ImageCatalog& catalog) const {
    if (!catalog.by_source_) {
        auto& by_source = catalog.by_source_.emplace();
        for (const auto& reference : catalog.references_) {
            if (auto record = read_image_record(reference)) {
                ImageCatalog::add_by_source(by_source, {reference, *std::move(record)});
            }
        }
    }
    // Only a version made from a source of the same size can match, so the source is looked at
    // once. It is hashed at the first such version with the same transforms, and from then on only
    // the versions made from a source with its hash are left.
    std::uint64_t size = 0;
    if (spec.src_info) {
        size = spec.src_info->size;
    } else if (const auto source = util::metadata(spec.src_path);
               source && source->type == FileType::Regular) {
        size = source->size;
    } else {
        return std::nullopt;
    }
    Hash highest;
    highest.fill(0xff);
    const auto& by_source = *catalog.by_source_;
    auto first = by_source.lower_bound({size, Hash{}});
    auto last = by_source.upper_bound({size, highest});
    for (bool narrowed = false; first != last; ++first) {
        if (!narrowed && spec.src_info) {
            narrowed = true;
            std::tie(first, last) = by_source.equal_range({size, spec.src_info->sha256});
            if (first == last) break;
        }
        const auto& [reference, record] = first->second;
        if (spec.matches_record(record).value_or(false) &&
            util::is_regular_file(blob_path(record.vitals.sha256))) {
            if (auto whole = read_image_record(reference)) {
                return StoredImage{reference, *std::move(whole)};
            }
        }
    }
    return std::nullopt;
}

Result<> ImageFs::check_new_version(const std::string& name,
                                    std::span<const std::string> tags) const {
    TRY(imagefs::check_name_and_tags(name, tags));
    if (TRY(image_tags_in_use(name, tags))) return fail("Image tag(s) already in use");
    return {};
}

template <class StoreBlob>
Result<ImageReference> ImageFs::add_version(ImageRecord record, StoreBlob store_blob) {
    constexpr auto not_written = "Failed to write image record to ImageFS";
    if (!record.name) return fail("ImageRecord must include name");
    TRY(check_new_version(*record.name, record.tags));
    ImageReference reference{
        .blob_hash = record.vitals.sha256, .name = *record.name, .tags = record.tags};
    const bool holds_key = record.vitals.holds_key();
    // Made once, before the store changes, since it can be refused. The record is taken apart for
    // it: the infos of its transforms can be as large as a document.
    const auto object =
        TRY(meta_object({std::move(record.vitals), std::move(record.origin)}), not_written);
    TRY(make_writable(), "Failed to make ImageFS writable");
    TRY(store_blob(reference.blob_hash), "Failed to add image blob to ImageFS");
    reference.object_id = TRY(write_meta_object(object, holds_key), not_written);
    TRY(append_image_ref(reference), "Failed to add image reference to ImageFS");
    return reference;
}

Result<ImageReference> ImageFs::add_image(const Path& file, ImageRecord record) {
    return add_version(std::move(record), [&](const Hash& hash) { return add_blob(file, hash); });
}

Result<ImageReference> ImageFs::add_image_from_reader(Source source, ImageRecord record) {
    return add_version(std::move(record), [&](const Hash& hash) {
        return add_blob_from_reader(std::move(source), hash);
    });
}

Result<StoredImage> ImageFs::create_image(ImageSpec spec) {
    if (!spec.name) return fail("Image must include name");
    TRY(check_new_version(*spec.name, spec.tags));
    TRY(make_writable(), "Failed to make ImageFS writable");
    spec.output_dir = TRY(staging_dir(), "Failed to create ImageFS tmp/ dir");
    spec.output_name = {OutputName::Kind::Sha256};

    auto built = TRY(image::build(spec), "Failed to build image");
    // Hashed as it was written, so it only has to move. If it cannot, it must not fill up tmp/.
    TempPath file(built.path);
    auto reference = TRY(add_version(ImageRecord(built.record), [&](const Hash& hash) -> Result<> {
        TRY(prepare_for(blob_path(hash)));
        return file.commit(blob_path(hash));
    }));
    return StoredImage{std::move(reference), std::move(built.record)};
}

}  // namespace velmora
