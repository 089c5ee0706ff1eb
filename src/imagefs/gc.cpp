#include <algorithm>
#include <map>

#include "imagefs/imagefs.h"
#include "util/fs.h"
#include "util/hash_path.h"

// A file goes only if everything that could need it has been read. A manifest that does not load
// may well be the one that boots: all that is missing might be the key, here and now.

namespace velmora {
namespace {

template <class Survey>
auto require_complete(Survey survey) -> Result<decltype(survey.found)> {
    if (survey.gap) return fail(*std::move(survey.gap));
    return std::move(survey.found);
}

/// For each hash, how many reference lines hold it in that field.
std::map<Hash, std::size_t> count_uses(std::span<const ImageReference> references,
                                       Hash ImageReference::* field) {
    std::map<Hash, std::size_t> uses;
    for (const auto& reference : references) ++uses[reference.*field];
    return uses;
}

}  // namespace

Result<ImageFs::Survey<std::set<Hash>>> ImageFs::manifest_blob_references() const {
    Survey<std::set<Hash>> survey;
    for (const auto& file : TRY(read_manifests_dir())) {
        if (!util::has_extension(file, "vmf") && !util::has_extension(file, "evmf")) continue;
        if (auto manifest = load_manifest(file)) {
            for (const auto& component : manifest->components) {
                survey.found.insert(component.vitals.sha256);
            }
        } else if (!survey.gap) {
            survey.gap = std::move(manifest).error().context("Failed to load manifest '{}'", file);
        }
    }
    return survey;
}

Result<std::set<Hash>> ImageFs::blob_references() const {
    auto hashes = TRY(require_complete(TRY(manifest_blob_references())));
    for (const auto& reference : TRY(require_complete(TRY(image_refs())))) {
        hashes.insert(reference.blob_hash);
    }
    return hashes;
}

Result<std::set<Hash>> ImageFs::image_object_ids() const {
    std::set<Hash> ids;
    for (const auto& reference : TRY(require_complete(TRY(image_refs())))) {
        ids.insert(reference.object_id);
    }
    return ids;
}

Result<LinkIndex> ImageFs::blob_pins() const {
    return LinkIndex::read(blob_pin_dir()).context("Failed to read dir {}", blob_pin_dir());
}

Result<> ImageFs::remove_blob_unless_pinned(const Hash& hash, const LinkIndex& pins) {
    if (!pins.empty() && TRY(pins.reaches(blob_path(hash)))) return {};
    return remove_blob(hash);
}

// All at once, so that a file which loses every line is only unlinked, and that needs no space.
Result<std::vector<ImageReference>> ImageFs::remove_image_refs(const std::string& name,
                                                               const ImageFilter& filter) {
    std::vector<ImageReference> kept;
    std::vector<ImageReference> removed;
    for (auto& line : TRY(read_image_refs(name))) {
        (filter.matches(line) ? removed : kept).push_back(std::move(line));
    }
    if (!removed.empty()) TRY(write_image_refs(name, kept));
    return removed;
}

Result<std::size_t> ImageFs::remove_images(const ImageFilter& filter, bool multiple) {
    const auto [all, gap] = TRY(image_refs());
    std::vector<ImageReference> doomed;
    std::ranges::copy_if(all, std::back_inserter(doomed),
                         std::bind_front(&ImageFilter::matches, &filter));
    if (doomed.size() > 1 && !multiple) {
        return fail("Image Specification matches more than one image");
    }

    auto object_uses = count_uses(all, &ImageReference::object_id);
    auto blob_uses = count_uses(all, &ImageReference::blob_hash);
    // Both are read when the first blob is left without a line.
    std::optional<Survey<std::set<Hash>>> by_manifests;
    std::optional<LinkIndex> pins;

    std::set<std::string_view> names_done;
    for (const auto& reference : doomed) {
        if (names_done.insert(reference.name).second) {
            for (const auto& line : TRY(remove_image_refs(reference.name, filter))) {
                --object_uses[line.object_id];
                --blob_uses[line.blob_hash];
            }
        }
        if (gap) continue;

        const Hash& object = reference.object_id;
        if (object_uses[object] == 0 && util::is_regular_file(meta_object_path(object))) {
            TRY(remove_meta_object(object));
        }

        const Hash& blob = reference.blob_hash;
        if (blob_uses[blob] != 0 || !util::is_regular_file(blob_path(blob))) continue;
        if (!by_manifests) by_manifests = TRY(manifest_blob_references());
        if (by_manifests->gap || by_manifests->found.contains(blob)) continue;
        if (!pins) pins = TRY(blob_pins());
        TRY(remove_blob_unless_pinned(blob, *pins));
    }
    TRY(sync_removals());
    return doomed.size();
}

Result<> ImageFs::gc_meta_objects() {
    const auto needed = TRY(image_object_ids());
    for (const Path& path : util::walk_files(root_ / layout::meta_objects)) {
        const auto id = util::hash_from_blob_path(path);
        if (id && !needed.contains(*id) && path == meta_object_path(*id)) {
            TRY(remove_meta_object(*id));
        }
    }
    return sync_removals();
}

Result<> ImageFs::gc_blobs() {
    Result<> outcome;
    const auto attempt = [&](const Result<>& step) {
        if (!step) outcome = step;
        return step.has_value();
    };

    std::vector<Hash> blobs;
    bool writable = true;
    for (const Path& path : walk_blobs()) {
        if (const auto hash = util::hash_from_blob_path(path)) {
            blobs.push_back(*hash);
            continue;
        }
        writable = writable && attempt(make_writable());
        if (writable) attempt(util::remove_file(path));
    }

    const auto needed = TRY(blob_references());
    const auto pins = TRY(blob_pins());
    for (const Hash& hash : blobs) {
        if (!needed.contains(hash)) attempt(remove_blob_unless_pinned(hash, pins));
    }
    attempt(sync_removals());
    return outcome;
}

}  // namespace velmora
