// velmora imagefs manifest: the manifests in a store.

#include "commands.h"
#include "common.h"
#include "create_manifest.h"
#include "dependencies.h"
#include "manifest/query.h"
#include "util/base64.h"
#include "util/console.h"
#include "util/hex.h"
#include "util/text.h"
#include "vmf/signature.h"

namespace velmora::cmd_manifest {
namespace {

// Lists, creates, shows, queries, signs, marks, activates and removes the manifests of a store.
// Handlers that work on one existing manifest are mostly wrapped by on_manifest, which opens the
// store, resolves the MANIFEST argument and passes the found reference on; the rest take the store
// directly because they need no manifest, several, or other checks first. Output for show and
// query passes through one function that strips the images' keys before anything is printed.
// Changes are prepared and checked in memory as far as possible before the store is asked to
// write.
template <auto Run>
Result<> with_chosen_manifest(ImageFs& store, const Args& args) {
    // The argument is read by the name "MANIFEST", so a command that uses on_manifest must declare
    // a positional with that name in build().
    const auto manifest = TRY(find_manifest_or_say(store, args.value("MANIFEST")));
    // When the lookup succeeds but finds no manifest, Run is not called and the command ends
    // without an error. Commands for which that must not happen use require_manifest instead.
    return manifest ? Run(store, *manifest, args) : Result<>();
}

/// Makes a handler of one that needs the manifest which MANIFEST selects.
template <auto Run, StoreUse use = StoreUse::Change>
constexpr Handler on_manifest = on_store<with_chosen_manifest<Run>, use>;

Result<> list(ImageFs& store, const Args& args) {
    // A pattern gives at most one line, since find_manifest returns a single manifest. A pattern
    // that finds none prints nothing and still succeeds.
    if (const auto pattern = args.find("PATTERN")) {
        if (const auto manifest = TRY(find_manifest(store, *pattern))) {
            console::out("{}", manifest->fmt());
        }
        return {};
    }
    // Works from the file names in the manifests directory, building a reference from each name
    // for display.
    for (const auto& file : TRY(store.read_manifests_dir(), "Failed to read manifest list")) {
        console::out("{}", ManifestRef::from_file(store, file).fmt());
    }
    return {};
}

Result<> gc(ImageFs& store, const Args& /*args*/) {
    return store.gc_manifests().context("Failed to garbage-collect manifests");
}

Result<> create(ImageFs& store, const Args& args) {
    ManifestRequest request{
        .profile = args.value("PROFILE"), .version = args.find("version"), .names_sources = true};
    // `--queue` means something only with `--activate`.
    if (const auto rank = TRY(activation_rank(args))) {
        // The queue is opened before the manifest is built, so a bad rank or queue name ends the
        // command before there is a new manifest to install.
        request.activation = Activation{TRY(chosen_actives(store, args)), *rank};
    }
    const auto [header, document] = TRY(create_manifest(store, request));
    // Storing and activating are handed over together. Without `--activate` the activation is
    // empty and the manifest is just installed.
    TRY(install_new_manifest(store, document, request.activation));
    console::out("{}", header.display_line());
    return {};
}

Result<> remove(ImageFs& store, const Args& args) {
    // The pattern is parsed here rather than resolved to one manifest, because with `--multiple`
    // it may stand for several.
    const auto pattern =
        TRY(LookupPattern::parse(args.value("MANIFEST")), "Failed to parse manifest string");
    const auto count = TRY(store.remove_matching_manifests(pattern, args.has("multiple")),
                           "Failed to remove manifest(s)");
    console::out("Removed {} manifests", count);
    return {};
}

/// The whole document with `--vmf`, else the manifest in it. Either way without the images' keys.
Result<json::Value> presentable(const ImageFs& store, const ManifestRef& stored, const Args& args) {
    constexpr auto not_cleared = "Failed to clear transform secrets";
    auto document = TRY(store.load_vmf(stored.file));
    if (args.has("vmf")) {
        // Clearing happens on the loaded copy; the file in the store keeps its keys. If it fails,
        // the error is returned in place of the document, so a partly cleared one is never shown.
        TRY(vmf::clear_transform_secrets(document), not_cleared);
        return document;
    }
    // Each part is moved, from the document into the record and from there into what is shown,
    // so that none is ever held twice.
    auto manifest = Manifest::from_value(std::move(document));
    // Reached without `--vmf` alone; with that flag the document is shown without having to
    // contain a valid manifest.
    if (!manifest) return fail("VMF does not contain a valid manifest");
    // The keys are cleared in the record, before it becomes JSON again, so query cannot reach them
    // by any path either.
    TRY(manifest->clear_transform_secrets(), not_cleared);
    return std::move(*manifest).to_value();
}

Result<> show(ImageFs& store, const ManifestRef& manifest, const Args& args) {
    print_pretty(TRY(presentable(store, manifest, args)));
    return {};
}

/// A text that is both, such as "abcd", is hex.
Result<Bytes> decode_binary(std::string_view text) {
    // Hex is tried first and base64 only when that fails. "abcd" therefore gives the two bytes ab
    // cd, not the three that base64 would give, while "abc=" is not hex and is decoded as base64.
    auto bytes = hex::decode(text);
    return bytes ? std::move(bytes) : base64::decode(text);
}

Result<> query(ImageFs& store, const ManifestRef& manifest, const Args& args) {
    // Must stay alive to the end of the function: `value` and `text` below point into it rather
    // than holding copies.
    const auto document = TRY(presentable(store, manifest, args));
    const json::Value* value = TRY(manifest::query_value_path(document, args.value("QUERY")));
    // Null when the selected value is not a string, such as a number, an object or an array.
    const auto* text = value->as<std::string>();
    // `--binary` is a request, not a condition. A value that is not a string, or a string that
    // decodes neither as hex nor as base64, falls through and is printed as it would be without
    // the flag.
    if (text != nullptr && args.has("binary")) {
        if (const auto bytes = decode_binary(*text)) {
            // The decoded bytes are the whole output; the return keeps the text form from being
            // printed after them.
            console::write_out(text_of(*bytes));
            return {};
        }
    }
    // A string goes out bare, without JSON quotes or escapes, so a script can use it directly.
    // Other values are printed as JSON.
    if (text != nullptr) {
        console::out("{}", *text);
    } else {
        print_pretty(*value);
    }
    return {};
}

// Like unpin, mask and unmask below, this passes on the file name that the lookup found, not the
// pattern. Pinning "@live" thus pins the manifest that is live now, and does not follow a later
// change.
Result<> pin(ImageFs& store, const ManifestRef& manifest, const Args& /*args*/) {
    return store.pin_manifest(manifest.file).context("Failed to pin manifest");
}

Result<> unpin(ImageFs& store, const ManifestRef& manifest, const Args& /*args*/) {
    return store.unpin_manifest(manifest.file).context("Failed to unpin manifest");
}

Result<> mask(ImageFs& store, const ManifestRef& manifest, const Args& /*args*/) {
    return store.mask_manifest(manifest.file).context("Failed to mask manifest");
}

Result<> unmask(ImageFs& store, const ManifestRef& manifest, const Args& /*args*/) {
    return store.unmask_manifest(manifest.file).context("Failed to unmask manifest");
}

Result<> sign(ImageFs& store, const ManifestRef& manifest, const Args& args) {
    constexpr auto not_signed = "Failed to sign manifest";
    // We hold only our own key, so we could not encrypt it again for its other recipients.
    if (util::has_extension(manifest.file, "evmf")) {
        return fail(Error(fmt::format("'{}' is encrypted", manifest.file)).context(not_signed));
    }
    // The full document is loaded, not just the manifest in it, because it is written back as a
    // whole.
    auto document = TRY(store.load_vmf(manifest.file), "Failed to parse manifest");
    // Changes the copy in memory. A key or certificate file that cannot be used ends the command
    // here, with the stored manifest untouched.
    TRY(vmf::sign_with_files(document, args.value("key"), args.values("cert")), not_signed);
    // Has to succeed before the rewrite, and comes after signing so that a failed signature never
    // gets this far.
    TRY(store.make_writable());
    // Written under the name it already had, so anything that refers to the manifest by file name
    // finds the signed one.
    TRY(store.rewrite_manifest(manifest.file, document), "Failed to write manifest");
    console::out("Signed manifest '{}'", manifest.fmt());
    return {};
}

Result<> activate(ImageFs& store, const Args& args) {
    // The rank must fit in eight bits, so "256" is refused here. If the option is left out,
    // build() supplies "0".
    const Rank rank = TRY(util::parse_unsigned<std::uint8_t>(args.value("rank")),
                          "Failed to parse rank argument");
    // Rank and queue are checked before the manifest is looked up, so a mistake in either is an
    // error even when MANIFEST matches nothing.
    auto actives = TRY(chosen_actives(store, args));
    const auto manifest = TRY(find_manifest_or_say(store, args.value("MANIFEST")));
    // No match ends the command without an error and leaves the active list alone, as for the
    // on_manifest handlers.
    if (!manifest) return {};
    TRY(actives.activate_manifest(manifest->file, rank), "Failed to activate manifest");
    console::out("Manifest '{}' set to rank {}", manifest->fmt(), rank);
    return {};
}

Result<> deactivate(ImageFs& store, const Args& args) {
    auto actives = TRY(chosen_actives(store, args));
    // Unlike in activate, a manifest that is not found is an error, so success means that the
    // queue was asked to drop a real one.
    const auto manifest = TRY(require_manifest(store, args.value("MANIFEST")));
    return actives.deactivate_manifest(manifest.file).context("Failed to deactivate manifest");
}

Result<> list_dependencies(ImageFs& store, const Args& args) {
    // The store is passed just for `--missing`; a null pointer means that the dependencies are
    // listed without comparing them to a store.
    Dependencies dependencies(args.has("missing") ? &store : nullptr);
    for (const auto& pattern : args.values("MANIFEST")) {
        // Any pattern that finds nothing, or manifest that does not load, ends the command before
        // print(), so no partial list is put out.
        const auto found = TRY(require_manifest(store, pattern));
        dependencies.add(TRY(store.load_manifest(found.file), "Failed to parse manifest"));
    }
    // Printed once after the loop, so the dependencies of several manifests come out as one list.
    dependencies.print();
    return {};
}

}  // namespace

// The handlers depend on how arguments are declared here. Those read with args.value() are
// positionals, mandatory options or ones with a default, such as "@live" for show and "0" for the
// rank; optional ones are read with find(), and repeated ones, such as `--cert`, with values().
// Changing a declaration means checking the handler that reads it. `queue` is shared by create,
// activate and deactivate, so its name and help text stay the same in all three.
Command build() {
    constexpr Arg queue =
        option("queue", "QUEUE", "Specified a named queue to use instead of default");
    // clang-format off
    return {
        .name = "manifest",
        .about = "View/manipulate the manifests in the ImageFS",
        .commands = {
            {
                .name = "list",
                .about = "List the manifests present on the system",
                .args = {
                    positional("PATTERN", "Pattern to limit the list of manifests displayed")
                        .optional(),
                },
                .run = on_store<list, StoreUse::Read>,
            },
            {
                .name = "gc",
                .about = "Garbage collect inactive manifests",
                .run = on_store<gc>,
            },
            {
                .name = "create",
                .about = "Create a new manifest",
                .args = {
                    option("activate", "RANK", "Activate the manifest after creating").also_as('a'),
                    queue,
                    option("version", "VERSION",
                        "Override the manifest version with this value (overrides profile)"),
                    positional("PROFILE", "The source profile for the new VMF"),
                },
                .run = on_store<create>,
            },
            {
                .name = "remove",
                .about = "Remove a manifest from the ImageFS",
                .args = {
                    flag("multiple", "If the filter matches multiple manifests, remove them all"),
                    positional("MANIFEST", "Manifest to remove, or @<activerank>, or @live"),
                },
                .run = on_store<remove>,
            },
            {
                .name = "show",
                .about = "Dump the manifest to stdout",
                .args = {
                    flag("vmf", "Dump the full VMF rather than just the manifest"),
                    positional("MANIFEST",
                        "Name of manifest to dump, or @<activerank>, or @live").or_default("@live"),
                },
                .run = on_manifest<show, StoreUse::Read>,
            },
            {
                .name = "query",
                .about = "Output a specific field from a manifest",
                .args = {
                    flag("vmf", "Query the full VMF rather than just the manifest"),
                    flag("binary",
                        "If the query result is a hex or base64 string, decode it to binary"),
                    positional("QUERY", "Dot-notation reference to the desired field"),
                    positional("MANIFEST", "Manifest to query, or @<activerank>, or @live"),
                },
                .run = on_manifest<query, StoreUse::Read>,
            },
            {
                .name = "pin",
                .about = "Pin a manifest",
                .args = {positional("MANIFEST", "The manifest(s) to pin")},
                .run = on_manifest<pin>,
            },
            {
                .name = "unpin",
                .about = "Unpin a manifest",
                .args = {positional("MANIFEST", "The manifest(s) to unpin")},
                .run = on_manifest<unpin>,
            },
            {
                .name = "mask",
                .about = "Mask a manifest",
                .args = {positional("MANIFEST", "The manifest(s) to mask")},
                .run = on_manifest<mask>,
            },
            {
                .name = "unmask",
                .about = "Unmask a manifest",
                .args = {positional("MANIFEST", "The manifest(s) to unmask")},
                .run = on_manifest<unmask>,
            },
            {
                .name = "sign",
                .about = "Sign an existing manifest",
                .args = {
                    option("key", "FILE", "PEM file containing the private signing key")
                        .also_as('k').mandatory(),
                    option("cert", "FILE",
                        "PEM file containing a certificate to include in the signature block")
                        .mandatory().repeated(),
                    positional("MANIFEST", "The manifest to sign"),
                },
                .run = on_manifest<sign>,
            },
            {
                .name = "activate",
                .about = "Add the specified manifest to the boot priority",
                .args = {
                    queue,
                    option("rank", "RANK",
                        "Specifies the rank of the newly activated manifest").or_default("0"),
                    positional("MANIFEST", "The manifest to activate"),
                },
                .run = on_store<activate>,
            },
            {
                .name = "deactivate",
                .about = "Remove the specified manifest from the boot priority",
                .args = {
                    queue,
                    positional("MANIFEST", "The manifest to de-aactivate"),
                },
                .run = on_store<deactivate>,
            },
            {
                .name = "list-dependencies",
                .about = "List images/blobs required by this manifest",
                .args = {
                    missing_flag,
                    positional("MANIFEST", "The manifest(s) to examine").repeated(),
                },
                .run = on_store<list_dependencies, StoreUse::Read>,
            },
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_manifest
