#include <algorithm>
#include <limits>
#include <tuple>

#include "imagefs/imagefs.h"
#include "imagefs/live.h"
#include "util/console.h"
#include "util/durable.h"
#include "util/fs.h"
#include "vmf/evmf.h"

namespace velmora {
namespace {

/// Everything that keeps a manifest from being removed, read once however many are asked about.
class Protection {
public:
    /// `live` names the manifest that booted, if any.
    static Result<Protection> read(const ImageFs& store, std::optional<std::string> live) {
        Protection protection;
        protection.active_ = TRY(store.boot_order_links());
        // The old links that a conversion set aside, and that are no boot order: they may still
        // have to be put back, or looked at by whoever decides what becomes of them.
        if (auto beside = TRY(store.links_beside_boot_order())) {
            std::tie(protection.beside_dir_, protection.beside_) = *std::move(beside);
        }
        protection.pinned_ = TRY(LinkIndex::read(store.root() / layout::manifests / layout::pin));
        // Any queue can be put in force at any time, so its links count as active and its pins as
        // pins. A manifest that one of them needs must not be gone by then.
        const Path queues = store.root() / layout::queues;
        for (const auto& entry : TRY(util::read_dir_if_exists(queues))) {
            protection.active_.merge(TRY(LinkIndex::read(
                queues / entry.name, LinkIndex::Unseen::Fail, active_link::is_staged)));
            protection.pinned_.merge(TRY(LinkIndex::read(queues / entry.name / layout::pin)));
        }
        protection.live_ = std::move(live).value_or("");
        return protection;
    }

    /// "active", "pinned", "live", or the directory of links beside the boot order that leads to
    /// it; nothing if the manifest may go.
    Result<std::optional<std::string>> reason_to_keep(const Path& manifest) const {
        if (TRY(active_.reaches(manifest))) return "active";
        if (TRY(pinned_.reaches(manifest))) return "pinned";
        if (util::same_path(live_, manifest.filename().native())) return "live";
        if (TRY(beside_.reaches(manifest))) return beside_dir_.native();
        return std::nullopt;
    }

    /// Says why, on standard error, and fails so.
    [[nodiscard]] Error refusal(const std::string& reason, const std::string& file) const {
        if (reason != beside_dir_.native()) {
            console::err("Cannot remove {} manifest '{}'", reason, file);
            return Error(fmt::format("Manifest is {}", reason));
        }
        console::err("Cannot remove manifest '{}', which a link in '{}' leads to", file, reason);
        return Error(fmt::format("Manifest is linked in '{}', which is not the boot order in force",
                                 reason));
    }

private:
    LinkIndex active_;
    LinkIndex beside_;
    Path beside_dir_;
    LinkIndex pinned_;
    std::string live_;
};

/// The name that a manifest file will have in the store, or nothing if it is no regular file.
Result<std::optional<std::string>> name_of_source(const Path& source) {
    if (TRY(util::metadata(source)).type == FileType::Regular) return util::file_name(source);
    console::err("'{}' is not a regular file", source);
    return std::nullopt;
}

constexpr auto encryption_failed = "Failed to encrypt manifest";

}  // namespace

Path ImageFs::manifest_path(const std::string& file) const {
    return root_ / layout::manifests / file;
}

Result<std::vector<std::string>> ImageFs::read_manifests_dir() const {
    return util::regular_files(root_ / layout::manifests);
}

Result<Vmf> ImageFs::load_vmf(const std::string& file) const {
    return vmf::load_file_with_keys(manifest_path(file), keys_);
}

Result<Manifest> ImageFs::load_manifest(const std::string& file) const {
    auto manifest = Manifest::from_value(TRY(load_vmf(file)));
    if (!manifest) return fail("Failed to parse manifest");
    return *std::move(manifest);
}

Result<std::vector<ManifestRef>> ImageFs::matching_manifests(const LookupPattern& pattern,
                                                             std::size_t limit) const {
    const auto named = pattern.named_file(*this);
    std::vector<ManifestRef> matches;
    for (const auto& file : TRY(read_manifests_dir(), "Failed to fetch manifest references")) {
        if (named && !util::same_path(*named, file)) continue;
        auto reference = ManifestRef::from_file(*this, file);
        if (named || pattern.matches(reference)) matches.push_back(std::move(reference));
        if (matches.size() == limit) break;
    }
    return matches;
}

Result<std::optional<ManifestRef>> ImageFs::lookup_manifests(std::string_view pattern) const {
    const auto parsed = TRY(LookupPattern::parse(pattern), "Failed to process lookup pattern");
    auto matches = TRY(matching_manifests(parsed, 1));
    if (matches.empty()) return std::nullopt;
    return std::move(matches.front());
}

std::string ImageFs::stored_manifest_name(const Path& source, bool encrypted) {
    const Path file = source.filename();
    return (encrypted ? vmf::encrypted_name(file) : file).native();
}

bool ImageFs::holds_namesake_of(const Path& source, bool encrypted) const {
    return util::is_regular_file(manifest_path(stored_manifest_name(source, encrypted)));
}

Result<std::string> ImageFs::check_manifest_source(const Path& source, bool encrypted) {
    const auto file = TRY(name_of_source(source));
    if (!file && !encrypted) return fail(ErrorKind::NotFound);
    if (!file) return fail("'{}' is not a regular file", source);
    if (encrypted) TRY(vmf::check_unencrypted(source));
    TRY(File::open(source));  // as storing it would, first
    return *file;
}

Result<std::string> ImageFs::add_manifest(const Path& source, FromTmp from_tmp) {
    auto file = TRY(check_manifest_source(source, false));

    const Path target = manifest_path(file);
    TRY(prepare_for(target));
    // A file that has no name of its own, such as one behind /dev/stdin, can still be copied.
    if (const auto staged = staged_file(source, from_tmp)) {
        TRY(util::move_file_synced(*staged, target));
    } else {
        TRY(util::copy_file_synced(source, target, TRY(staging_dir())));
    }
    return file;
}

Result<EncryptedManifest> ImageFs::encrypt_manifest(const Path& source,
                                                    std::span<const Key> recipients) {
    const auto file = TRY(check_manifest_source(source, true));
    return encrypt_manifest_text(file, TRY(json::read_document(source), encryption_failed),
                                 recipients);
}

Result<EncryptedManifest> ImageFs::encrypt_manifest_text(const std::string& file,
                                                         std::string_view text,
                                                         std::span<const Key> recipients) {
    auto sealed = TRY(vmf::encrypt_text(text, recipients), encryption_failed);
    return EncryptedManifest{.file = vmf::encrypted_name(file), .text = std::move(sealed)};
}

Result<std::string> ImageFs::add_encrypted_manifest(const EncryptedManifest& manifest) {
    TRY(put_file(manifest_path(manifest.file), manifest.text, shared_mode), encryption_failed);
    return manifest.file;
}

Result<> ImageFs::rewrite_manifest(const std::string& file, const Vmf& document) {
    const Path path = manifest_path(file);
    return rewrite_file(path, TRY(vmf::file_text(document, path)));
}

Result<> ImageFs::mark_manifest(std::string_view mark, const std::string& file) {
    if (std::ranges::count(TRY(read_manifests_dir()), file) == 0) return fail(ErrorKind::NotFound);
    return add_mark(root_ / layout::manifests / mark, file);
}

Result<> ImageFs::unmark_manifest(std::string_view mark, const std::string& file) {
    return remove_marks(root_ / layout::manifests / mark, manifest_path(file));
}

Result<> ImageFs::unlink_manifest(const std::string& file) {
    TRY(make_writable());
    return util::remove_file(manifest_path(file));
}

Result<> ImageFs::discard_manifest(const std::string& file) {
    TRY(unlink_manifest(file));
    return util::sync_directory(root_ / layout::manifests);
}

Result<std::size_t> ImageFs::remove_matching_manifests(const LookupPattern& pattern,
                                                       bool multiple) {
    const auto matches = TRY(matching_manifests(pattern, std::numeric_limits<std::size_t>::max()));
    if (matches.empty()) return 0U;
    if (matches.size() > 1 && !multiple) {
        return fail("Manifest specification matches more than one manifest");
    }

    const auto protection = TRY(Protection::read(*this, manifests::live_manifest_name_or_empty()));
    for (const auto& [file, identity] : matches) {
        if (const auto reason = TRY(protection.reason_to_keep(manifest_path(file)))) {
            return fail(protection.refusal(*reason, file));
        }
        TRY(unlink_manifest(file));
    }
    TRY(util::sync_directory(root_ / layout::manifests));
    return matches.size();
}

Result<> ImageFs::gc_manifests() {
    const auto files = TRY(read_manifests_dir());
    // Unlike a removal, which is asked for by name, a collection cannot know what it would take
    // away: without the kernel's word it could be the manifest that is running.
    const auto protection = TRY(Protection::read(*this, TRY(manifests::live_manifest_name())));

    bool changed = false;
    for (const auto& file : files) {
        if (TRY(protection.reason_to_keep(manifest_path(file)))) continue;
        TRY(unlink_manifest(file));
        changed = true;
    }
    // Before their blobs go: a manifest must not come back from a power cut without them.
    if (changed) TRY(util::sync_directory(root_ / layout::manifests));
    return {};
}

std::optional<Path> manifest::confined_filename(const ManifestComponent& component) {
    if (!component.filename) return std::nullopt;
    Path path = *component.filename;
    if (path.is_absolute() || std::ranges::count(path, Path("..")) != 0) return std::nullopt;
    return path;
}

Result<> manifest::check_component_file(const ManifestComponent& component, const ImageFs& store) {
    Path candidate = store.blob_path(component.vitals.sha256);
    if (const auto name = confined_filename(component); name && !util::exists(candidate)) {
        const Path named = store.root() / layout::images / *name;
        if (util::exists(named)) candidate = named;
    }
    const auto found = TRY(util::symlink_metadata(candidate));
    if (found.type != FileType::Regular) return fail("Target is not a regular file");
    if (found.size != component.vitals.filesize) {
        return fail("Incorrect size ({} vs {})", found.size, component.vitals.filesize);
    }
    return {};
}

}  // namespace velmora
