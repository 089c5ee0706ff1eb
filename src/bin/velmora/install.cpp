#include "install.h"

#include <algorithm>

#include "util/console.h"
#include "util/fs.h"
#include "util/hash_path.h"

namespace velmora {
namespace {

constexpr auto not_installed = "Failed to install manifest";

/// The components of a plain manifest. Any other file has none that we can know of, and storing it
/// will show whether it can be read at all. But a ".vmf" that is not even JSON is a broken
/// download, which must not take the place of a good manifest.
Result<std::vector<ManifestComponent>> components_of(const Path& file) {
    if (!util::has_extension(file, "vmf") || !util::is_regular_file(file)) return {};
    auto opened = File::open(file);
    if (!opened) return {};
    auto document = TRY(vmf::parse(TRY(json::read_document(*opened, file))));
    return Manifest::from_value(std::move(document)).value_or(Manifest()).components;
}

/// By hash in every search path, and only then by file name.
std::optional<Path> find_data(const ManifestComponent& component,
                              std::span<const std::string> search_paths) {
    std::vector<Path> candidates;
    for (const Path dir : search_paths) {
        for (const std::size_t levels : {0U, 1U}) {
            candidates.push_back(dir / util::blob_path_for_hash(component.vitals.sha256, levels));
        }
    }
    if (const auto name = manifest::confined_filename(component)) {
        for (const Path dir : search_paths) candidates.push_back(dir / *name);
    }
    const auto found = std::ranges::find_if(candidates, util::is_regular_file);
    if (found == candidates.end()) return std::nullopt;
    return *found;
}

/// Adds the blobs that it stores to `added`.
Result<> install_components(ImageFs& store, std::span<const ManifestComponent> components,
                            std::span<const std::string> search_paths, std::vector<Hash>& added) {
    for (const auto& component : components) {
        if (manifest::check_component_file(component, store)) {
            console::err("Component '{}' already installed", component.name);
        } else if (const auto data = find_data(component, search_paths)) {
            console::err("Installing blob '{}'", component.name);
            added.push_back(TRY(store.add_blob(*data, component.vitals.sha256),
                                "Failed to add blob to ImageFS"));
        } else {
            console::err("Image '{}' not found", component.name);
        }
    }
    return {};
}

}  // namespace

Result<> install_manifest(ImageFs& store, const InstallRequest& request) {
    const auto& [file, recipients, given_paths, activate] = request;
    console::err("{} VMF '{}'", recipients ? "Encrypting and installing" : "Installing", file);

    // Read first: a file that lies in the store's tmp/ is moved, not copied. One that is to be
    // encrypted is encrypted now, so that nothing is stored for a manifest that cannot be.
    const bool encrypted = recipients.has_value();
    std::optional<EncryptedManifest> sealed;
    if (encrypted) {
        sealed = TRY(ImageFs::encrypt_manifest(file, *recipients), "Failed to encrypt VMF");
    } else {
        TRY(ImageFs::check_manifest_source(file, false), not_installed);
    }
    const auto components = TRY(components_of(file), not_installed);
    const auto search_paths =
        given_paths.empty() ? std::vector{file.parent_path().native()} : given_paths;

    // A boot order that cannot take the manifest is known before anything is stored, but only
    // once the file is known to be one that could be. Its new link is made first, so that a disk
    // with room for the manifest but not for the link refuses the install as it found it.
    std::optional<StagedLink> staged;
    if (activate) {
        staged = TRY(
            store.actives().prepare_activation(ImageFs::stored_manifest_name(file, encrypted), 0),
            "Failed to activate manifest");
    }

    // What this install has stored goes again if it cannot store the rest, so that a disk that has
    // room for some of it, but not for all, is left as it was found. A blob goes only where no
    // manifest that stays can need it. Only the first failure is told.
    std::vector<Hash> added;
    std::optional<std::string> new_manifest;
    const auto undone = [&](Result<> failed) {
        if (!new_manifest || store.discard_manifest(*new_manifest)) {
            for (const Hash& hash : added) (void)store.remove_blob(hash);
        }
        return failed;
    };

    // A manifest that is about to be replaced may be the one that boots. It stays until the new one
    // has its blobs.
    const bool replacing = store.holds_namesake_of(file, encrypted);
    if (replacing) {
        if (auto installed = install_components(store, components, search_paths, added);
            !installed) {
            return undone(std::move(installed));
        }
    }
    const Path namesake = store.manifest_path(ImageFs::stored_manifest_name(file, encrypted));
    const auto namesake_id = [&]() -> std::optional<FileId> {
        const auto found = util::symlink_metadata(namesake);
        return found ? std::optional(found->id) : std::nullopt;
    };
    const auto replaced = namesake_id();
    auto stored = sealed ? store.add_encrypted_manifest(*sealed).context("Failed to encrypt VMF")
                         : store.add_manifest(file).context(not_installed);
    // Once the new manifest has taken the old one's place, even where a failure came after, the
    // blobs are its own.
    if (replacing && (stored || !replaced || namesake_id() != replaced)) added.clear();
    if (!stored) return undone(fail(std::move(stored).error()));
    if (!replacing) {
        new_manifest = *stored;
        if (auto installed = install_components(store, components, search_paths, added);
            !installed) {
            return undone(std::move(installed));
        }
    }

    // Its refusals were foreseen. What fails now may have placed the link already, which must not
    // be left leading nowhere.
    if (activate) {
        TRY(store.actives().activate_manifest(*stored, 0, std::move(staged)),
            "Failed to activate manifest");
    }
    return {};
}

}  // namespace velmora
