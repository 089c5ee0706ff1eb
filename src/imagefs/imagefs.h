// The store. One handle serves one command; its operations are defined area by area, in the files
// that the headings below name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/build.h"
#include "imagefs/actives.h"
#include "imagefs/layout.h"
#include "imagefs/link_index.h"
#include "imagefs/lookup.h"
#include "imagefs/remount.h"
#include "util/stream.h"
#include "vmf/document.h"

namespace velmora {

/// One version of a named image.
struct StoredImage {
    ImageReference reference;
    ImageRecord record;
};

/// The versions that a store holds, read once for a run of lookups. A version created meanwhile
/// is added, so that a later lookup finds it as a fresh reading would.
class ImageCatalog {
public:
    void add(StoredImage image);

private:
    friend class ImageFs;

    using BySource = std::multimap<std::pair<std::uint64_t, Hash>, StoredImage>;

    static void add_by_source(BySource& by_source, StoredImage image);

    void add_reference(ImageReference reference);

    /// As `matching_image_refs` reads them.
    std::vector<ImageReference> references_;
    /// Where those of each name stand in `references_`.
    std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
    /// Those whose meta object reads, by the size and hash of their source, those of one source in
    /// the order of `references_`. Read at the first lookup by source, and without the infos of
    /// the transforms, which can be as large as a document.
    std::optional<BySource> by_source_;
};

/// A manifest encrypted in memory, on its way into the store. It is no larger than a reader takes.
struct EncryptedManifest {
    /// Its name in the store.
    std::string file;
    std::string text;
};

/// What a command does with the store that it opens.
enum class StoreUse {
    /// Only reads it. A boot order that a stopped conversion set aside is read where it lies.
    Read,
    /// May change it, and so puts such a boot order back first.
    Change,
};

/// What adding a file that lies in the store's tmp/ does with it.
enum class FromTmp {
    /// It is a file that we staged there, and is renamed into place.
    Move,
    /// It belongs to somebody else, such as a store that happens to lie there.
    Copy,
};

namespace imagefs {

/// Unlinks, with the path named in the error.
Result<> remove_link(const Path& link);

/// Refuses a name or tag that would not read back from a reference line as what it was.
Result<> check_name_and_tags(std::string_view name, std::span<const std::string> tags);

}  // namespace imagefs

/// Every operation that changes the disk makes the store writable first; one that only reads, or
/// finds nothing to do, never does. Nothing is locked and nothing is cached.
class ImageFs {
public:
    // ---- imagefs.cpp: the handle

    /// Loads the keys too, from the key ring and from the file that the configuration names.
    static Result<ImageFs> open(const std::optional<Path>& root, StoreUse use = StoreUse::Change);
    /// Leaves what an existing store holds, but for links that a stopped conversion set aside,
    /// which it puts back as any command that may change the store does. The handle has no keys.
    static Result<ImageFs> init(const Path& dir);

    /// Canonical.
    [[nodiscard]] const Path& root() const { return root_; }
    [[nodiscard]] std::span<const Key> keys() const { return keys_; }

    /// Refused, with the reason, while the links that a stopped conversion set aside are not back.
    Result<> make_writable();
    /// Makes the store read-only again if it was. The destructor does too, but cannot fail.
    Result<> release();

    /// Makes the store writable and gives tmp/, created if it is missing.
    Result<Path> staging_dir();

    /// Links `dir`/`name` to ../`name`: a pin or a mask.
    Result<> add_mark(const Path& dir, const std::string& name);
    /// Removes every entry of `dir` that resolves to `file`.
    Result<> remove_marks(const Path& dir, const Path& file,
                          Result<> (*unlink)(const Path&) = imagefs::remove_link);

    // ---- manifests.cpp: manifests, each known by its file name

    [[nodiscard]] Path manifest_path(const std::string& file) const;
    /// The names of the regular files in manifests/, in directory order.
    Result<std::vector<std::string>> read_manifests_dir() const;
    Result<Vmf> load_vmf(const std::string& file) const;
    Result<Manifest> load_manifest(const std::string& file) const;
    /// The first match in directory order.
    Result<std::optional<ManifestRef>> lookup_manifests(std::string_view pattern) const;

    /// The name that a manifest file gets in the store, as it is or encrypted.
    static std::string stored_manifest_name(const Path& source, bool encrypted);
    /// Whether adding that file, as it is or encrypted, would replace a manifest.
    [[nodiscard]] bool holds_namesake_of(const Path& source, bool encrypted) const;
    /// Refuses the file as adding it, as it is or encrypted, would refuse it for what it is, but
    /// without touching the store. Gives its name.
    static Result<std::string> check_manifest_source(const Path& source, bool encrypted);
    /// Encrypts the file as adding it encrypted needs, without touching the store: whatever refuses
    /// the file, its recipients or the size of the result has refused it before anything changes.
    static Result<EncryptedManifest> encrypt_manifest(const Path& source,
                                                      std::span<const Key> recipients);
    /// The same for a manifest whose plain text must not touch the disk. `file` is its name as it
    /// is.
    static Result<EncryptedManifest> encrypt_manifest_text(const std::string& file,
                                                           std::string_view text,
                                                           std::span<const Key> recipients);
    /// Copies the file in, or moves it if it lies in tmp/. These two give the name in the store.
    Result<std::string> add_manifest(const Path& source, FromTmp from_tmp = FromTmp::Move);
    Result<std::string> add_encrypted_manifest(const EncryptedManifest& manifest);
    Result<> rewrite_manifest(const std::string& file, const Vmf& document);

    Result<> pin_manifest(const std::string& file) { return mark_manifest(layout::pin, file); }
    Result<> mask_manifest(const std::string& file) { return mark_manifest(layout::mask, file); }
    Result<> unpin_manifest(const std::string& file) { return unmark_manifest(layout::pin, file); }
    Result<> unmask_manifest(const std::string& file) {
        return unmark_manifest(layout::mask, file);
    }

    /// Removes a manifest that this command has just stored, which nothing links or pins yet.
    Result<> discard_manifest(const std::string& file);
    /// Stops at a manifest that is active, pinned or live. Gives the number removed.
    Result<std::size_t> remove_matching_manifests(const LookupPattern& pattern, bool multiple);
    /// Removes every manifest that is not active, pinned, live or waiting in some queue.
    Result<> gc_manifests();

    // ---- blobs.cpp: raw data under its SHA-256

    [[nodiscard]] Path blob_path(const Hash& hash) const;
    /// An empty prefix finds them all.
    [[nodiscard]] std::vector<Hash> find_blobs_by_prefix(ByteView prefix) const;

    /// Copies the file in, or moves it if it lies in tmp/.
    Result<Hash> add_blob(const Path& source, const std::optional<Hash>& expected,
                          FromTmp from_tmp = FromTmp::Move);
    Result<Hash> add_blob_from_reader(Source source, const std::optional<Hash>& expected);
    /// Whether or not anything needs it. The removal lasts through a power cut only once
    /// `sync_removals` has run.
    Result<> remove_blob(const Hash& hash);
    Result<> pin_blob(const Hash& hash);
    Result<> unpin_blob(const Hash& hash);

    // ---- meta.cpp: what is known about an image version, under its own SHA-256

    [[nodiscard]] Path meta_object_path(const Hash& id) const;
    /// Tells on standard error what is wrong with a damaged object.
    Result<BlobInfo> read_meta_object(const Hash& id) const;
    /// Its bytes, made of `info`, and refused if `read_meta_object` would refuse them for their
    /// size or depth.
    static Result<std::string> meta_object(BlobInfo info);
    /// Writes what `meta_object` made, and gives its id.
    Result<Hash> write_meta_object(std::string_view object, bool holds_key);
    /// Like `remove_blob`, to be followed by `sync_removals`.
    Result<> remove_meta_object(const Hash& id);
    /// Syncs each directory that a blob or a meta object left since the last call, once, so that
    /// what a command removed stays removed through a power cut.
    Result<> sync_removals();

    // ---- image_refs.cpp: the file of reference lines that each image name has

    /// Without the lines that do not parse. A missing file has none.
    Result<std::vector<ImageReference>> read_image_refs(const std::string& name) const;
    /// Replaces the lines of an existing file, and removes it when none are left. Taking lines or
    /// tags away needs no room on the disk.
    Result<> write_image_refs(const std::string& name, std::span<const ImageReference> references);
    /// Passes over the files that cannot be read.
    Result<std::vector<ImageReference>> matching_image_refs(const ImageFilter& filter) const;
    /// The filter must match exactly one.
    Result<ImageReference> find_image(const ImageFilter& filter) const;
    /// The same, among what the catalog holds.
    static Result<ImageReference> find_image(const ImageFilter& filter,
                                             const ImageCatalog& catalog);

    // ---- images.cpp: image versions, each a blob, a meta object and a reference line

    Result<ImageRecord> read_image_record(const ImageReference& reference) const;
    /// The reference lines; the meta objects are read when a lookup by source first needs them.
    Result<ImageCatalog> catalog() const;
    /// The first version, under any name, that was built from the same source in the same way and
    /// still has its blob. Its record is read again, whole.
    Result<std::optional<StoredImage>> find_equivalent_image(ImageSpec& spec,
                                                             ImageCatalog& catalog) const;

    Result<ImageReference> add_image(const Path& file, ImageRecord record);
    Result<ImageReference> add_image_from_reader(Source source, ImageRecord record);
    Result<StoredImage> create_image(ImageSpec spec);

    // ---- gc.cpp: removing what nothing needs. When in doubt, it stays.

    /// Takes the meta objects and blobs along that only these versions needed. Gives their number.
    Result<std::size_t> remove_images(const ImageFilter& filter, bool multiple);
    Result<> gc_meta_objects();
    /// Goes on past a blob that it cannot test or remove, and gives the last such failure.
    Result<> gc_blobs();

    // ---- queue.cpp: boot orders

    /// The one in force, whether it is a plain directory or the active queue.
    /// Where the old links that a stopped conversion set aside are not back, they stand for what
    /// is left of them.
    Actives actives() { return {*this, in_force_dir()}; }
    /// `active`, or what stands for it; relative to the root.
    [[nodiscard]] Path in_force_dir() const;
    Result<Actives> queue(const std::string& name);
    /// The links of the order in force.
    Result<LinkIndex> boot_order_links() const;
    /// Those of the other of `active/` and `active.old/`, where it is a directory: no boot order,
    /// but what it names may be wanted, and its directory.
    Result<std::optional<std::pair<Path, LinkIndex>>> links_beside_boot_order() const;

    Result<std::vector<std::string>> queue_names() const;
    /// Nothing unless named queues are enabled.
    Result<std::optional<std::string>> active_queue() const;

    Result<> create_queue(const std::string& name);
    Result<> remove_queue(const std::string& name);
    Result<> activate_queue(const std::string& name);
    /// Copies the boot order in force into a new queue and switches to that.
    Result<> convert_to_named_queues(const std::string& name);

private:
    /// What a search of the store found, and the first file that it could not look into.
    template <class T>
    struct Survey {
        T found;
        std::optional<Error> gap;
    };

    ImageFs(Path root, Path named_root, RemountGuard mount)
        : root_(std::move(root)), named_root_(std::move(named_root)), mount_(std::move(mount)) {}

    static Result<ImageFs> at(const Path& dir);
    /// Where the file really is, if it is one of ours in tmp/ that is to be moved into place.
    [[nodiscard]] std::optional<Path> staged_file(const Path& source, FromTmp from_tmp) const;
    /// Makes the store writable and creates the directory that is to hold `target`.
    Result<> prepare_for(const Path& target);
    Result<> put_file(const Path& target, std::string_view content, mode_t mode);
    /// The same for a file that keeps its mode, and may be a link.
    Result<> rewrite_file(const Path& target, std::string_view content);

    Result<std::vector<ManifestRef>> matching_manifests(const LookupPattern& pattern,
                                                        std::size_t limit) const;
    Result<> mark_manifest(std::string_view mark, const std::string& file);
    Result<> unmark_manifest(std::string_view mark, const std::string& file);
    Result<> unlink_manifest(const std::string& file);

    [[nodiscard]] std::vector<Path> walk_blobs() const;
    [[nodiscard]] Path blob_pin_dir() const;

    Result<Path> image_refs_path(const std::string& name) const;
    Result<Survey<std::vector<ImageReference>>> image_refs() const;
    Result<bool> image_tags_in_use(const std::string& name,
                                   std::span<const std::string> tags) const;
    Result<> append_image_ref(const ImageReference& reference);

    Result<> check_new_version(const std::string& name, std::span<const std::string> tags) const;
    template <class StoreBlob>
    Result<ImageReference> add_version(ImageRecord record, StoreBlob store_blob);

    Result<Survey<std::set<Hash>>> manifest_blob_references() const;
    Result<std::set<Hash>> blob_references() const;
    Result<std::set<Hash>> image_object_ids() const;
    Result<LinkIndex> blob_pins() const;
    Result<> remove_blob_unless_pinned(const Hash& hash, const LinkIndex& pins);
    /// Gives the lines that went.
    Result<std::vector<ImageReference>> remove_image_refs(const std::string& name,
                                                          const ImageFilter& filter);

    Result<Path> queue_path(const std::string& name) const;
    /// The same, for a command that may change the store. Where the store may not be written, or
    /// has no room, or the links cannot come back whole, they stay the order in force: that is no
    /// failure, but every change is then refused with the reason.
    Result<> put_back_set_aside();
    /// Puts back the old links that a conversion which was stopped had set aside, before anything
    /// reads or changes the boot order. A copy that holds more than that order stays where it is.
    Result<> restore_boot_order();
    /// Deletes a copy of set-aside links that the order in force holds all of, which is no boot
    /// order.
    Result<> drop_set_aside_copy();
    /// Whether the boot order is as a stopped conversion left it, so that the links set aside are
    /// the order in force.
    Result<bool> is_set_aside() const;
    /// Something in `active/` that is not one of the links set aside, nor one of their pins.
    Result<std::optional<Path>> stranger_beside_set_aside();
    /// Says so, once the old links are all set aside and before the first of them leaves `active/`.
    Result<> mark_set_aside();
    /// Takes that away, once `active` holds the order in force again.
    Result<> remove_set_aside_mark();
    Result<> replace_active_directory(const std::string& queue);
    /// Moves the old links out of the way of the link that replaces `active/`.
    Result<> set_aside_actives();
    /// Takes `active/` apart where it cannot be renamed.
    Result<> empty_active_directory();
    Result<> remove_retired_actives();
    /// Fails, naming the entry, unless the order in force holds each link that was set aside,
    /// under the same name and pinned where it was.
    Result<> check_retired_actives_held();

    Path root_;
    /// The root as the command named it, made absolute without following links.
    Path named_root_;
    RemountGuard mount_;
    /// Why the links that a stopped conversion set aside are not back, if they are not. Every
    /// change is refused with it.
    std::optional<Error> unrestored_;
    std::vector<Key> keys_;
    /// The directories that blobs or meta objects left, and that no sync has seen since.
    std::set<Path> unsynced_;
};

namespace manifest {

/// The component's `filename`, unless it could lead out of the directory that it is joined to.
std::optional<Path> confined_filename(const ManifestComponent& component);

/// Succeeds if the store holds a file of the component's size for it; the error says what is amiss.
Result<> check_component_file(const ManifestComponent& component, const ImageFs& store);

}  // namespace manifest
}  // namespace velmora
