// velmora imagefs blob: raw data, named by any unambiguous start of its hash.

#include "commands.h"
#include "common.h"
#include "util/console.h"
#include "util/hex.h"

namespace velmora::cmd_blob {
namespace {

Result<std::vector<Hash>> blobs_matching(const ImageFs& store, std::string_view partial_hash) {
    return store.find_blobs_by_prefix(TRY(hex::decode(partial_hash), "Failed to parse hash"));
}

Result<Hash> resolve_partial_hash(const ImageFs& store, std::string_view text,
                                  std::string_view no_match = "No blob found matching hash") {
    const auto hashes = TRY(blobs_matching(store, text));
    if (hashes.empty()) return fail("{} '{}'", no_match, text);
    if (hashes.size() > 1) return fail("Multiple blobs match partial hash '{}'", text);
    return hashes.front();
}

Result<> list(ImageFs& store, const Args& args) {
    for (const Hash& hash : TRY(blobs_matching(store, args.find("HASH").value_or("")))) {
        console::out("{}", hex::encode(hash));
    }
    return {};
}

Result<> path(ImageFs& store, const Args& args) {
    for (const auto& text : args.values("HASH")) {
        const Hash hash = TRY(resolve_partial_hash(store, text, "No blob found for partial hash"));
        TRY(print_path(store.blob_path(hash)));
    }
    return {};
}

Result<> add(ImageFs& store, const Args& args) {
    const auto files = args.values("FILE");
    std::optional<Hash> expected;
    if (const auto text = args.find("hash")) {
        expected = TRY(hex::decode_hash(*text), "Failed to parse hash value");
        if (files.size() > 1) return fail("Cannot add multiple blobs with --hash option");
    }
    const bool from_stdin = files.size() == 1 && files.front() == "-";
    for (const auto& file : files) {
        const Hash hash =
            TRY(from_stdin ? store.add_blob_from_reader(TRY(standard_input()), expected)
                           : store.add_blob(file, expected),
                "Failed to add blob to ImageFS");
        console::out("{}", hex::encode(hash));
    }
    return {};
}

Result<> remove(ImageFs& store, const Args& args) {
    for (const auto& text : args.values("HASH")) {
        const Hash hash = TRY(resolve_partial_hash(store, text));
        TRY(store.remove_blob(hash), "Failed to remove blob");
        console::out("Removed blob {}", hex::encode(hash));
    }
    return store.sync_removals().context("Failed to remove blob");
}

Result<> pin(ImageFs& store, const Args& args) {
    const Hash hash = TRY(resolve_partial_hash(store, args.value("HASH")));
    return store.pin_blob(hash).context("Failed to pin blob");
}

Result<> unpin(ImageFs& store, const Args& args) {
    const Hash hash = TRY(resolve_partial_hash(store, args.value("HASH")));
    return store.unpin_blob(hash).context("Failed to unpin blob");
}

Result<> gc(ImageFs& store, const Args& /*args*/) {
    return store.gc_blobs().context("Failed to garbage-collect blobs");
}

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "blob",
        .about = "Manipulate raw blobs in the ImageFS",
        .commands = {
            {
                .name = "list",
                .args = {positional("HASH", "").optional()},
                .run = on_store<list, StoreUse::Read>,
            },
            {
                .name = "path",
                .args = {positional("HASH", "The hashes of the blob(s) to show").repeated()},
                .run = on_store<path, StoreUse::Read>,
            },
            {
                .name = "add",
                .args = {
                    option("hash", "HASH",
                        "Only accept the blob if its calculated hash matches HASH"),
                    positional("FILE", "The blob source files(s). Pass '-' to read blob from stdin")
                        .repeated(),
                },
                .run = on_store<add>,
            },
            {
                .name = "remove",
                .args = {positional("HASH", "The hashes of the blob(s) to remove").repeated()},
                .run = on_store<remove>,
            },
            {
                .name = "pin",
                .about = "Pin a blob",
                .args = {positional("HASH", "The blob(s) to pin")},
                .run = on_store<pin>,
            },
            {
                .name = "unpin",
                .about = "Unpin a blob",
                .args = {positional("HASH", "The blob(s) to unpin")},
                .run = on_store<unpin>,
            },
            {
                .name = "gc",
                .about = "Garbage collect unreferenced blobs",
                .run = on_store<gc>,
            },
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_blob
