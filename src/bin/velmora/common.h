// The steps and arguments that several groups of commands share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "imagefs/imagefs.h"

namespace velmora {

/// Makes a handler of one that needs the store. The store is released however the handler ends, and
/// a store that stays writable is a failure of its own. A handler that only reads says so, and
/// then finds the store as it is.
template <Result<> (*Run)(ImageFs&, const Args&), StoreUse use = StoreUse::Change>
Result<> on_store(const Args& args) {
    auto store = TRY(ImageFs::open(args.find("imagefsdir"), use));
    TRY(Run(store, args));
    return store.release();
}

/// Nothing if no manifest matches.
Result<std::optional<ManifestRef>> find_manifest(const ImageFs& store, const std::string& pattern);
/// The same, and then it says so on standard error. The command still succeeds.
Result<std::optional<ManifestRef>> find_manifest_or_say(const ImageFs& store,
                                                        const std::string& pattern);
/// The same, but no match is an error.
Result<ManifestRef> require_manifest(const ImageFs& store, const std::string& pattern);

constexpr Arg queue_option =
    option("queue", "QUEUE", "Specified a named queue to use instead of active");

/// The queue that `--queue` names, else the boot order in force.
Result<Actives> chosen_actives(ImageFs& store, const Args& args);

/// The value of `--activate RANK`, if it is given.
Result<std::optional<Rank>> activation_rank(const Args& args);

/// The keys in the file that `--keys` names, if it is given.
Result<std::optional<std::vector<Key>>> recipient_keys(const Args& args);

/// What `--dmverity`, `--dmcrypt` and `--encrypt` ask for, in the one order that makes sense.
std::vector<std::string> chosen_transforms(const Args& args);

Result<Source> standard_input();

/// Prints a path for a script to use, so it must be text.
Result<> print_path(const Path& path);

/// Pretty JSON and a line feed, in pieces: indented, a document of 4 MiB can take a hundred times
/// as much.
void print_pretty(const json::Value& value);

}  // namespace velmora
