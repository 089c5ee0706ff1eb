// velmora imagefs: the store as a whole.

#include "commands.h"
#include "common.h"
#include "util/fs.h"
#include "util/text.h"

namespace velmora::cmd_imagefs {
namespace {

// Puts the commands that concern the whole store under `imagefs`, next to the subcommands for
// manifests, blobs, images, actives, queues and export. Handlers that need an open store are
// wrapped in on_store, while init takes the bare arguments because its directory need not be a
// store yet. Garbage collection may first prune the active list and then runs the collection steps
// in a fixed order.
Result<> init(const Args& args) {
    const Path dir = args.find("DIR").value_or(".");
    TRY(util::create_directories(dir), "Failed to create ImageFS directory");
    // The result of release() is the result of the command, so a failure while letting go of the
    // new store is reported too.
    return TRY(ImageFs::init(dir), "Failed to initialize ImageFS").release();
}

Result<> path(ImageFs& store, const Args& /*args*/) { return print_path(store.root()); }

// In this order, each step frees what the next can take.
Result<> collect(ImageFs& store) {
    TRY(store.gc_manifests(), "Failed to garbage collect manifests");
    TRY(store.gc_meta_objects(), "Failed to garbage collect meta objects");
    TRY(store.gc_blobs(), "Failed to garbage collect blobs");
    return {};
}

// Pruning comes before collecting, so that manifests it deactivates can be collected in the same
// run.
Result<> gc(ImageFs& store, const Args& args) {
    if (const auto text = args.find("prune")) {
        // MIN-ACTIVE must fit in eight bits: "255" is accepted, while "256" fails before anything
        // is pruned or collected.
        const auto keep =
            TRY(util::parse_unsigned<std::uint8_t>(*text), "Failed to parse MIN-ACTIVE");
        TRY(store.actives().prune_actives(keep), "Failed to prune actives");
    }
    return collect(store).context("Failed to garbage collect ImageFS");
}

Result<> check(const Args& /*args*/) { return fail("Command not implemented"); }

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "imagefs",
        .about = "View/manipulate the ImageFS",
        .commands = {
            cmd_manifest::build(),
            cmd_blob::build(),
            cmd_image::build(),
            cmd_active::build(),
            cmd_queue::build(),
            {
                .name = "init",
                .about = "Initialize an ImageFS directory",
                .args = {
                    positional("DIR",
                        "The directory to be initialized (default = current directory)").optional(),
                },
                .run = init,
            },
            {
                .name = "path",
                .about = "Display the full path to the ImageFS",
                .run = on_store<path, StoreUse::Read>,
            },
            {
                .name = "gc",
                .about = "Garbage collect the full ImageFS",
                .args = {option("prune", "MIN-ACTIVE", "Also prune actives, retaining MIN-ACTIVE")},
                .run = on_store<gc>,
            },
            {
                .name = "check",
                .about = "Check the correctness and integrity of the ImageFS",
                .run = check,
            },
            cmd_export::build(),
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_imagefs
