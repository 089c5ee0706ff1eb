// velmora imagefs active: the boot order.

#include "commands.h"
#include "common.h"
#include "util/console.h"
#include "util/text.h"

namespace velmora::cmd_active {
namespace {

Result<> list(ImageFs& store, const Args& args) {
    const auto actives = TRY(chosen_actives(store, args));
    for (const auto& link : TRY(actives.active_links(), "Failed to read active list")) {
        console::out("@{:<2} [{}] - {}", link.rank,
                     actives.is_active_pinned(link).value_or(false) ? 'P' : ' ',
                     ManifestRef::from_file(store, link.target).fmt());
    }
    return {};
}

Result<> prune(ImageFs& store, const Args& args) {
    const auto keep = TRY(util::parse_unsigned<std::uint8_t>(args.value("MIN-ACTIVE")),
                          "Failed to parse min-active argument");
    return TRY(chosen_actives(store, args)).prune_actives(keep).context("Failed to prune actives");
}

Result<> change_pin(ImageFs& store, const Args& args,
                    Result<> (Actives::*change)(const ActiveLink&), std::string_view verb) {
    auto actives = TRY(chosen_actives(store, args));
    const auto manifest = TRY(find_manifest_or_say(store, args.value("MANIFEST")));
    if (!manifest) return {};
    const auto link =
        TRY(actives.find_active_for_manifest(manifest->file), "Failed to lookup active");
    if (!link) return fail("Manifest is not active");
    return (actives.*change)(*link).context("Failed to {} active", verb);
}

Result<> pin(ImageFs& store, const Args& args) {
    return change_pin(store, args, &Actives::pin_active, "pin");
}

Result<> unpin(ImageFs& store, const Args& args) {
    return change_pin(store, args, &Actives::unpin_active, "unpin");
}

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "active",
        .about = "View/manipulate the manifest activations in the ImageFS",
        .commands = {
            {
                .name = "list",
                .about = "List the manifests in the active queue",
                .args = {queue_option},
                .run = on_store<list, StoreUse::Read>,
            },
            {
                .name = "prune",
                .about = "Prune active manifests",
                .args = {
                    queue_option,
                    positional("MIN-ACTIVE", "How many actives to keep"),
                },
                .run = on_store<prune>,
            },
            {
                .name = "pin",
                .about = "Pin a manifest activation",
                .args = {
                    queue_option,
                    positional("MANIFEST", "The active manifest to pin"),
                },
                .run = on_store<pin>,
            },
            {
                .name = "unpin",
                .about = "Unpin a manifest activation",
                .args = {
                    queue_option,
                    positional("MANIFEST", "The active manifest to unpin"),
                },
                .run = on_store<unpin>,
            },
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_active
