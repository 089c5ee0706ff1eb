#include "imagefs/imagefs.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "config/config.h"
#include "util/durable.h"
#include "util/fs.h"

namespace velmora {
namespace {

/// Why a store may not be changed for now, which does not keep it from being read. A full quota
/// is one of them, though `std::errc` has no name for it.
constexpr std::array cannot_write = {
    std::errc::permission_denied,
    std::errc::operation_not_permitted,
    std::errc::read_only_file_system,
    std::errc::no_space_on_device,
    std::errc{EDQUOT},
};

}  // namespace

Result<ImageFs> ImageFs::at(const Path& dir) {
    Path root = TRY(util::canonical(dir));
    // Made absolute now, because making a manifest changes the working directory for a while.
    Path named_root = (dir.is_absolute() ? dir : TRY(util::working_dir()) / dir).lexically_normal();
    auto mount = TRY(RemountGuard::examine(root));
    return ImageFs(std::move(root), std::move(named_root), std::move(mount));
}

Result<ImageFs> ImageFs::open(const std::optional<Path>& root, StoreUse use) {
    auto store = TRY(at(root.value_or(layout::default_root)), "Failed to open ImageFS");
    if (use == StoreUse::Read) {
        // Whatever a stopped conversion left is read where it lies. Only a command that may change
        // the store puts it back, as the first of its changes.
        if (TRY(store.is_set_aside(), "Failed to open ImageFS")) {
            store.unrestored_ = Error("The links that a conversion set aside are not back");
        }
    } else {
        TRY(store.put_back_set_aside(), "Failed to open ImageFS");
    }
    store.keys_ = keys::load_keys(Config::load().value_or(Config()).keys);
    return store;
}

Result<> ImageFs::put_back_set_aside() {
    const auto may_not_write = [](const Error& error) {
        return std::ranges::any_of(cannot_write, [&](std::errc code) { return error.is(code); });
    };
    if (auto restored = restore_boot_order(); !restored) {
        auto error = std::move(restored).error().context(
            "Failed to put back the links that a conversion set aside");
        // Whoever may not change the store, or finds no room, may still read it. The links set
        // aside then stand for the order in force, and every change is refused until they are
        // back.
        if (!may_not_write(error)) return fail(std::move(error));
        unrestored_ = std::move(error);
        return {};
    }
    // A copy that is no boot order keeps no change from being made, and can wait for a command
    // that may delete it: a full disk may refuse even that, and must still be collected.
    auto dropped = drop_set_aside_copy();
    if (!dropped && !may_not_write(dropped.error())) {
        return fail(std::move(dropped).error().context(
            "Failed to remove the links that a conversion set aside"));
    }
    return {};
}

Result<ImageFs> ImageFs::init(const Path& dir) {
    if (!util::exists(dir)) TRY(util::create_directories(dir));
    auto store = TRY(at(dir));
    // Before anything changes, and without opening it: a named pipe would wait for a writer, and a
    // link that leads nowhere would have the new file made wherever it points.
    const Path file = store.root_ / layout::version;
    const auto found = TRY(util::metadata_if_exists(file));
    if (found ? found->type != FileType::Regular : util::is_symlink(file)) {
        return fail("'{}' is not a regular file", file);
    }

    // An export may activate what it brings, and must not do so among links that a stopped
    // conversion set aside.
    TRY(store.put_back_set_aside());
    TRY(store.make_writable());
    for (const auto area : {layout::manifests, layout::blobs, layout::tmp}) {
        TRY(util::create_directories(store.root_ / area));
    }
    // Left alone when it is right, so that a store on a full disk can be initialised again.
    constexpr std::string_view version = "1\n";
    if (util::read_file(file).value_or("") != version) TRY(store.rewrite_file(file, version));
    return store;
}

Result<> ImageFs::make_writable() {
    if (unrestored_) return fail(*unrestored_);
    return mount_.make_writable();
}

Result<> ImageFs::release() {
    return mount_.remount_readonly().context("Failed to make ImageFS read-only again");
}

Result<Path> ImageFs::staging_dir() {
    Path dir = root_ / layout::tmp;
    TRY(make_writable());
    TRY(util::create_directories(dir));
    return dir;
}

std::optional<Path> ImageFs::staged_file(const Path& source, FromTmp from_tmp) const {
    if (from_tmp == FromTmp::Copy) return std::nullopt;
    // Both the path as written and the file that it leads to: a link into tmp/ from elsewhere
    // stays where it is, and so does the file behind a link in tmp/. The path may be written
    // through the root as it was named or through the root's real path.
    const auto here = util::working_dir();
    const auto real = util::canonical(source);
    const auto real_dir = util::canonical(root_ / layout::tmp);
    if (!here || !real || !real_dir || !util::strip_prefix(*real, *real_dir)) return std::nullopt;
    const Path written = (*here / source).lexically_normal();
    const auto in_tmp_of = [&](const Path& root) {
        return util::strip_prefix(written, root / layout::tmp).has_value();
    };
    if (!in_tmp_of(root_) && !in_tmp_of(named_root_)) return std::nullopt;
    return *real;
}

Result<> ImageFs::prepare_for(const Path& target) {
    TRY(make_writable());
    return util::create_directories(target.parent_path());
}

Result<> ImageFs::put_file(const Path& target, std::string_view content, mode_t mode) {
    auto staged = TRY(StagedFile::create(TRY(staging_dir()), ".tmp", mode));
    TRY(staged.file().write(bytes_of(content)));
    TRY(prepare_for(target));
    return staged.commit(target);
}

Result<> ImageFs::rewrite_file(const Path& target, std::string_view content) {
    const Path staging = TRY(staging_dir());
    TRY(prepare_for(target));
    return util::replace_file(target, content, {.staging_dir = staging});
}

Result<> ImageFs::add_mark(const Path& dir, const std::string& name) {
    TRY(prepare_for(dir / name));
    TRY(util::create_symlink(Path("..") / name, dir / name));
    return util::sync_directory(dir);
}

Result<> ImageFs::remove_marks(const Path& dir, const Path& file, Result<> (*unlink)(const Path&)) {
    // Only links that can be followed are known to lead to the file; the others are not ours.
    const auto links = TRY(TRY(LinkIndex::read(dir, LinkIndex::Unseen::Skip)).links_to(file));
    if (links.empty()) return {};
    TRY(make_writable());
    for (const Path& link : links) TRY(unlink(link));
    return util::sync_directory(dir);
}

Result<> imagefs::remove_link(const Path& link) {
    return util::remove_file(link).context("Failed to remove {}", link);
}

}  // namespace velmora
