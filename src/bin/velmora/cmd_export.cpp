// velmora imagefs export: some manifests and their blobs, as a new store or as a list of its files.

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "commands.h"
#include "common.h"
#include "util/console.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/hash_path.h"
#include "util/hex.h"
#include "util/stream.h"
#include "util/text.h"
#include "vmf/evmf.h"

namespace velmora::cmd_export {
namespace {

enum class ExportFormat { Dir, Packfile };

struct ExportSelection {
    /// File names, in the order in which they are activated. One may stand twice.
    std::vector<std::string> manifests;
    std::set<Hash> blobs;
    std::optional<Rank> start_rank;
    std::optional<std::vector<Key>> recipients;
};

Result<ExportFormat> chosen_format(const Args& args) {
    const auto format = args.find("format").value_or("dir");
    if (format == "dir") return ExportFormat::Dir;
    if (format == "packfile") return ExportFormat::Packfile;
    return fail("Unrecognized format: {}", format);
}

Result<std::vector<std::string>> chosen_manifests(const ImageFs& store, const Args& args) {
    if (args.has("all-manifests")) {
        return store.read_manifests_dir().context("Failed to read manifests");
    }
    std::vector<std::string> files;
    for (const auto& pattern : args.values("manifest")) {
        files.push_back(TRY(require_manifest(store, pattern)).file);
    }
    return files;
}

Result<> check_ranks(const ExportSelection& selection, Rank highest) {
    if (!selection.start_rank || selection.manifests.empty()) return {};
    const auto last = *selection.start_rank + selection.manifests.size() - 1;
    if (last <= highest) return {};
    return fail("The export would need rank {}, above the maximum of {}", last, highest);
}

/// Once encrypted, "m.vmf" and "m.evmf" have the same name, and one would replace the other.
Result<> check_encrypted_names(const ExportSelection& selection) {
    std::map<Path, std::string> sources;
    for (const auto& file : selection.manifests) {
        const auto& [name, first] = *sources.emplace(vmf::encrypted_name(file), file).first;
        if (first != file) {
            return fail("Both '{}' and '{}' would be exported as '{}'", first, file, name);
        }
    }
    return {};
}

Result<EncryptedManifest> encrypt_manifest(const ImageFs& source, const std::string& file,
                                           std::span<const Key> recipients) {
    const Path path = source.manifest_path(file);
    if (!util::has_extension(file, "evmf")) return ImageFs::encrypt_manifest(path, recipients);
    return ImageFs::encrypt_manifest_text(file, TRY(vmf::decrypt_evmf(path, source.keys())),
                                          recipients);
}

/// Each of them before the destination is made, so that a manifest that cannot be encrypted
/// refuses the export before anything changes. Each is sealed again when it is stored: a store
/// may hold many manifests as large as a document, which together would cost too much to hold.
Result<> check_encryption(const ImageFs& source, const ExportSelection& selection) {
    if (!selection.recipients) return {};
    TRY(check_encrypted_names(selection));
    for (const auto& file : selection.manifests) {
        TRY(encrypt_manifest(source, file, *selection.recipients), "Failed to export manifest");
    }
    return {};
}

Result<> export_blobs(const ImageFs& source, const ExportSelection& selection,
                      ImageFs& destination) {
    for (const Hash& hash : selection.blobs) {
        TRY(destination.add_blob(source.blob_path(hash), hash, FromTmp::Copy),
            "Failed to export blob {}", hex::encode(hash));
    }
    return {};
}

Result<> fill_store(const ImageFs& source, const ExportSelection& selection, const Path& dir) {
    auto destination = TRY(ImageFs::init(dir));

    // As in an install: a manifest that the destination may boot stays until its successor can.
    const bool replacing = std::ranges::any_of(selection.manifests, [&](const auto& file) {
        return destination.holds_namesake_of(file, selection.recipients.has_value());
    });
    if (replacing) TRY(export_blobs(source, selection, destination));
    std::vector<std::string> exported;
    if (selection.recipients) {
        for (const auto& file : selection.manifests) {
            const auto manifest = TRY(encrypt_manifest(source, file, *selection.recipients),
                                      "Failed to export manifest");
            exported.push_back(
                TRY(destination.add_encrypted_manifest(manifest), "Failed to export manifest"));
        }
    } else {
        for (const auto& file : selection.manifests) {
            // The source store may lie in the destination's tmp/, but it is not ours to move.
            exported.push_back(
                TRY(destination.add_manifest(source.manifest_path(file), FromTmp::Copy),
                    "Failed to export manifest"));
        }
    }
    if (!replacing) TRY(export_blobs(source, selection, destination));

    if (auto rank = selection.start_rank) {
        for (const auto& file : exported) {
            TRY(destination.actives().activate_manifest(file, (*rank)++));
        }
    }
    return destination.release();
}

Result<> export_dir(const ImageFs& source, const ExportSelection& selection, const Path& dir) {
    TRY(check_ranks(selection, max_rank));
    TRY(check_encryption(source, selection));
    // A store that this export makes, and cannot finish, a full disk say, goes again. One that was
    // there keeps what it got.
    const bool made = !util::exists(dir);
    if (made) TRY(util::create_directory(dir));
    if (!util::is_directory(dir)) return fail("Destination is not a directory");
    auto filled = fill_store(source, selection, dir);
    if (!filled && made) (void)util::remove_all(dir);
    return filled;
}

Result<> export_packfile(const ExportSelection& selection, const Path& path) {
    TRY(check_ranks(selection, std::numeric_limits<std::uint8_t>::max()));

    std::string list;
    for (const auto dir : {layout::manifests, layout::blobs, layout::active, layout::tmp}) {
        if (dir != layout::active || selection.start_rank) {
            list += fmt::format("dir /{} 755 0 0\n", dir);
        }
    }
    for (const auto& file : selection.manifests) {
        TRY(util::require_utf8(file, "Manifest file name"));
        if (util::has_whitespace(file)) {
            return fail("Manifest file name '{}' holds whitespace, which a packfile list cannot",
                        file);
        }
        list += fmt::format("file /manifests/{} 644 0 0\n", file);
    }
    for (const Hash& hash : selection.blobs) {
        list += fmt::format("file /blobs/{} 644 0 0\n",
                            util::blob_path_for_hash(hash, layout::blob_fanout));
    }
    if (auto rank = selection.start_rank) {
        for (const auto& file : selection.manifests) {
            list += fmt::format("slink /active/{:02} 0 0 {}\n", (*rank)++,
                                active_link::manifest_link_target(file));
        }
    }
    return util::write_file(path, list);
}

Result<> run(ImageFs& store, const Args& args) {
    ExportSelection selection;
    selection.start_rank = TRY(activation_rank(args));
    const auto format = TRY(chosen_format(args));
    if (args.has("all-manifests") && args.has("manifest")) {
        return fail("-m and --all-manifests cannot be combined");
    }
    if (args.has("keys") && format == ExportFormat::Packfile) {
        return fail("Manifest encryption is not supported for packfile output format");
    }
    selection.recipients = TRY(recipient_keys(args));
    selection.manifests = TRY(chosen_manifests(store, args));
    // Each blob is known to be there, and to open where it is to be copied, before anything is
    // made, so that a store that lacks one, or keeps one from us, leaves no half export behind. A
    // list is read later, by whoever makes the store from it.
    for (const auto& file : selection.manifests) {
        const auto manifest = TRY(store.load_manifest(file));
        for (const auto& component : manifest.components) {
            const Hash& hash = component.vitals.sha256;
            const Path blob = store.blob_path(hash);
            if (!util::is_regular_file(blob)) {
                return fail("Manifest '{}' needs blob {}, which the store lacks", file,
                            hex::encode(hash));
            }
            if (format == ExportFormat::Dir) {
                TRY(File::open(blob), "Manifest '{}' needs blob {}, which cannot be read", file,
                    hex::encode(hash));
            }
            selection.blobs.insert(hash);
        }
    }

    const Path destination = args.value("DESTINATION");
    TRY(format == ExportFormat::Dir ? export_dir(store, selection, destination)
                                    : export_packfile(selection, destination));
    console::out("Exported {} manifests and {} blobs", selection.manifests.size(),
                 selection.blobs.size());
    return {};
}

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "export",
        .about = "Export a portion of the ImageFS into a new ImageFS",
        .args = {
            option("activate", "RANK",
                "Activate the exported manifests, starting with the specified rank").also_as('a'),
            flag("all-manifests", "include all manifests in the export"),
            option("manifest", "MANIFEST", "include the specified manifest in the export")
                .also_as('m').repeated(),
            option("keys", "FILE",
                "Encrypt the manifests during export, using specified JSON file for array of recipient keys")
                .also_as('k'),
            option("format", "format", "Specify the export format {dir, packfile}"),
            positional("DESTINATION", "The file/directory to receive the export"),
        },
        .run = on_store<run, StoreUse::Read>,
    };
    // clang-format on
}

}  // namespace velmora::cmd_export
