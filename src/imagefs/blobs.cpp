#include <utility>

#include "imagefs/imagefs.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/hash_path.h"
#include "util/hex.h"

namespace velmora {
namespace {

// A pin is named by the whole hash and points to the entry of that name one level up.
static_assert(layout::blob_fanout == 0);

Result<> check_hash(const Hash& hash, const std::optional<Hash>& expected) {
    if (expected && *expected != hash) return fail(ErrorKind::InvalidData);
    return {};
}

}  // namespace

Path ImageFs::blob_path(const Hash& hash) const {
    return root_ / layout::blobs / util::blob_path_for_hash(hash, layout::blob_fanout);
}

Path ImageFs::blob_pin_dir() const { return root_ / layout::blobs / layout::pin; }

std::vector<Path> ImageFs::walk_blobs() const {
    return util::walk_files(root_ / layout::blobs, blob_pin_dir());
}

std::vector<Hash> ImageFs::find_blobs_by_prefix(ByteView prefix) const {
    const auto wanted = text_of(prefix).substr(0, sizeof(Hash));
    std::vector<Hash> hashes;
    for (const Path& path : walk_blobs()) {
        const auto hash = util::hash_from_blob_path(path);
        if (hash && text_of(*hash).starts_with(wanted)) hashes.push_back(*hash);
    }
    return hashes;
}

Result<Hash> ImageFs::add_blob(const Path& source, const std::optional<Hash>& expected,
                               FromTmp from_tmp) {
    const Path real = TRY(util::canonical(source));
    const auto staged = staged_file(source, from_tmp);
    if (!staged) return add_blob_from_reader(TRY(Source::open(real)), expected);

    const Hash hash = TRY(util::sha256_file(*staged));
    TRY(check_hash(hash, expected));
    TRY(prepare_for(blob_path(hash)));
    TRY(util::move_file_synced(*staged, blob_path(hash)));
    return hash;
}

Result<Hash> ImageFs::add_blob_from_reader(Source source, const std::optional<Hash>& expected) {
    Hash hash{};
    const auto copy_and_check = [&](File& file) -> Result<> {
        Sink sink(file, {});
        sink.start_hashing();
        TRY(util::copy(source, sink));
        hash = TRY(sink.finish_hashing());
        return check_hash(hash, expected);
    };
    auto staged = TRY(StagedFile::create_filled(TRY(staging_dir()), "blob.", copy_and_check));
    TRY(prepare_for(blob_path(hash)));
    TRY(staged.commit(blob_path(hash)));
    return hash;
}

Result<> ImageFs::remove_blob(const Hash& hash) {
    TRY(make_writable());
    const Path path = blob_path(hash);
    TRY(util::remove_file(path));
    unsynced_.insert(path.parent_path());
    return {};
}

Result<> ImageFs::sync_removals() {
    for (const Path& dir : std::exchange(unsynced_, {})) TRY(util::sync_directory(dir));
    return {};
}

Result<> ImageFs::pin_blob(const Hash& hash) {
    if (!util::is_regular_file(blob_path(hash))) return fail(ErrorKind::NotFound);
    return add_mark(blob_pin_dir(), hex::encode(hash));
}

Result<> ImageFs::unpin_blob(const Hash& hash) {
    if (!util::is_directory(blob_pin_dir())) return {};
    return remove_marks(blob_pin_dir(), blob_path(hash), util::remove_file);
}

}  // namespace velmora
