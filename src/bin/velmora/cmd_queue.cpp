// velmora imagefs queue: several boot orders side by side, one of them in force.

#include "commands.h"
#include "common.h"
#include "util/console.h"

namespace velmora::cmd_queue {
namespace {

// `--queue` is accepted, and selects nothing: every queue is listed.
Result<> list(ImageFs& store, const Args& /*args*/) {
    for (const auto& name : TRY(store.queue_names())) console::out("{}", name);
    return {};
}

Result<> create(ImageFs& store, const Args& args) {
    return store.create_queue(args.value("QUEUE")).context("Failed to create queue");
}

Result<> remove(ImageFs& store, const Args& args) {
    return store.remove_queue(args.value("QUEUE")).context("Failed to remove queue");
}

Result<> activate(ImageFs& store, const Args& args) {
    return store.activate_queue(args.value("QUEUE")).context("Failed to activate queue");
}

Result<> get_active(ImageFs& store, const Args& /*args*/) {
    if (const auto name = TRY(store.active_queue(), "Failed to retrieve active queue")) {
        console::out("{}", *name);
    }
    return {};
}

Result<> convert(ImageFs& store, const Args& args) {
    return store.convert_to_named_queues(args.value("QUEUE"))
        .context("Failed to convert to named queues");
}

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "queue",
        .about = "View/manipulate the named queues in the ImageFS",
        .commands = {
            {
                .name = "list",
                .about = "List the named queues",
                .args = {queue_option},
                .run = on_store<list, StoreUse::Read>,
            },
            {
                .name = "create",
                .about = "Create a new named queue",
                .args = {positional("QUEUE", "Specifies the name for the new queue")},
                .run = on_store<create>,
            },
            {
                .name = "remove",
                .about = "Remove an existing named queue",
                .args = {positional("QUEUE", "Specifies the name of the queue to remove")},
                .run = on_store<remove>,
            },
            {
                .name = "activate",
                .about = "Activate the specified named queue",
                .args = {positional("QUEUE", "Specifies the name of the queue to activate")},
                .run = on_store<activate>,
            },
            {
                .name = "get-active",
                .about = "Output the name of the currently active queue",
                .run = on_store<get_active, StoreUse::Read>,
            },
            {
                .name = "convert",
                .about = "Convert the ImageFS to use named queues",
                .args = {
                    positional("QUEUE",
                        "Specifies the name of the new queue to receive the current actives"),
                },
                .run = on_store<convert>,
            },
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_queue
