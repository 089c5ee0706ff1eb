// velmora imagefs image: named, tagged versions of image files.

#include <algorithm>

#include "commands.h"
#include "common.h"
#include "util/console.h"
#include "util/fs.h"

namespace velmora::cmd_image {
namespace {

// Handles named images in the store: lists them, prints their blob paths or records, adds, creates
// and removes them, and edits their tags. The read commands and removal start by turning the
// FILTER argument into an ImageFilter; reads then walk the matching references, while removal
// hands the filter to the store. Tag edits narrow the filter to one reference, load the references
// file of that image's name, change the lines in memory and write them back. build() ties the
// handlers to their arguments, so the argument names there must match the strings the handlers
// look up.
Result<ImageFilter> chosen_filter(const Args& args) {
    return ImageFilter::parse(args.find("FILTER").value_or(""))
        .context("Failed to parse filter string");
}

// Shared by list, path and describe, so the same filter selects the same references in all three.
// A filter that does not parse fails here, before any image record is read.
Result<std::vector<ImageReference>> chosen_images(const ImageFs& store, const Args& args) {
    return store.matching_image_refs(TRY(chosen_filter(args)))
        .context("Failed to read image records");
}

Result<> list(ImageFs& store, const Args& args) {
    for (const auto& reference : TRY(chosen_images(store, args))) {
        console::out("{}", reference.short_line());
    }
    return {};
}

Result<> path(ImageFs& store, const Args& args) {
    for (const auto& reference : TRY(chosen_images(store, args))) {
        const Path blob = store.blob_path(reference.blob_hash);
        // A reference whose blob file is absent still gets its line, with "()" in place of the
        // path. The output therefore keeps one line per matching reference, in the same order as
        // `image list` prints them for that filter.
        console::out("{}", util::exists(blob) ? blob.native() : "()");
    }
    return {};
}

// With its keys: this is the record that `vif mount` needs.
Result<> describe(ImageFs& store, const Args& args) {
    for (const auto& reference : TRY(chosen_images(store, args))) {
        // A reference that yields no record prints nothing and the loop moves on, so one such
        // reference does not hide the records after it.
        if (auto record = store.read_image_record(reference)) {
            print_pretty(std::move(*record).to_value());
        }
    }
    return {};
}

Result<> add(ImageFs& store, const Args& args) {
    const auto record_file = args.find("imagerecord");
    // The option is not declared mandatory in build(); the check sits here so that the message can
    // point to the command for raw blobs.
    if (!record_file) {
        return fail("ImageRecord must be provided. Use 'imagefs blob add' to add a raw blob.");
    }
    // The record is parsed before the image source is opened, so a malformed record ends the
    // command without reading standard input or adding a blob.
    auto record = TRY(ImageRecord::read_file(*record_file), "Failed to parse ImageRecord");
    const auto& file = args.value("FILE");
    // "-" selects standard input, so a file really named "-" has to be given as "./-". Just one
    // branch of the conditional runs, so the record is moved from once although std::move stands
    // in both.
    const auto reference =
        TRY(file == "-" ? store.add_image_from_reader(TRY(standard_input()), std::move(record))
                        : store.add_image(file, std::move(record)),
            "Failed to add image to ImageFS");
    console::out("{}", reference.short_line());
    return {};
}

// Whether several matches may go at once is left to the store, which receives the `--multiple`
// flag along with the filter. The count printed is the one the store returns.
Result<> remove(ImageFs& store, const Args& args) {
    const auto filter = TRY(chosen_filter(args));
    const auto count =
        TRY(store.remove_images(filter, args.has("multiple")), "Failed to remove image(s)");
    console::out("Removed {} images", count);
    return {};
}

Result<> create(ImageFs& store, const Args& args) {
    constexpr auto not_created = "Failed to create image";
    // NAMETAG splits into an optional name and a tag rule. The name is required; the tag is used
    // when the rule is of kind Tag, and otherwise the new image starts with an empty tag list.
    const auto [name, rule] = image::split_name_tag(args.value("NAMETAG"));
    if (!name) return fail("NAMETAG string invalid (name is required)");
    ImageSpec spec{
        .src_path = args.value("FILE"), .name = name, .transforms = chosen_transforms(args)};
    if (rule.kind == TagRule::Kind::Tag) spec.tags.push_back(rule.tag);
    // Checked before the catalog is read or the source file is processed, so a bad name or tag
    // costs no work and leaves the store as it was.
    TRY(imagefs::check_name_and_tags(*name, spec.tags), not_created);

    // `--force` skips the whole lookup, and with it the effect of `--error-if-exists`: given both,
    // a new image is created.
    if (!args.has("force")) {
        auto catalog = TRY(store.catalog(), "Failed to read existing image records");
        if (const auto existing = TRY(store.find_equivalent_image(spec, catalog))) {
            const auto notice =
                fmt::format("Equivalent image already exists: '{}'", existing->record.short_line());
            // The same notice serves both outcomes. With `--error-if-exists` it is the error;
            // without, it is printed and the command succeeds, returning before create_image so
            // that no second image is made.
            if (args.has("error-if-exists")) return fail(Error(notice));
            console::out("{}", notice);
            return {};
        }
    }
    // The spec is moved away here, so anything that needs it, such as the search for an equivalent
    // image, has to come earlier.
    const auto created = TRY(store.create_image(std::move(spec)), not_created);
    console::out("Created new image '{}'", created.reference.short_line());
    return {};
}

// Both tag commands go through here, because edit_tag works on a single reference.
Result<ImageReference> one_image(const ImageFs& store, const ImageFilter& filter) {
    return store.find_image(filter).context("Failed to filter images");
}

// Remove takes the tag off the chosen image. Add puts it on, but refuses if another line of the
// same name carries it. Move puts it on and takes it from whichever line had it.
enum class TagEdit { Remove, Add, Move };

/// Rewrites the references file of `image`, and gives its line as it now stands.
Result<ImageReference> edit_tag(ImageFs& store, const ImageReference& image, const std::string& tag,
                                TagEdit edit) {
    // The references of one name are read together, since a tag may belong to just one of them.
    // Tags under other image names are not looked at.
    auto lines = TRY(store.read_image_refs(image.name));
    for (auto& line : lines) {
        // The chosen line loses the tag even for Add, so that the push below leaves it there once
        // rather than twice. With lines A [x, prod] and B [y], moving prod to B strips it from A
        // and gives A [x], B [y, prod]; adding it to B fails at A.
        if (edit == TagEdit::Move || line.same_version(image)) {
            image::remove_tag(line.tags, tag);
        } else if (edit == TagEdit::Add && line.has_tag(tag)) {
            // Returning here discards the edited lines: nothing is written until the whole loop
            // has passed.
            return fail("Tag already present on another ref, and replace not specified");
        }
    }
    // Points into `lines`, so `lines` must not grow, shrink or be reordered between here and the
    // return.
    const auto own =
        std::ranges::find_if(lines, std::bind_front(&ImageReference::same_version, &image));
    if (own == lines.end()) return fail("The image is not in the references file of its name");
    if (edit != TagEdit::Remove) own->tags.push_back(tag);
    // Writes back the full set of lines, not just the changed one, because Move may have altered
    // several.
    TRY(store.write_image_refs(image.name, lines));
    return *own;
}

Result<> tag_add(ImageFs& store, const Args& args) {
    const auto image = TRY(one_image(store, TRY(chosen_filter(args))));
    const auto edit = args.has("replace") ? TagEdit::Move : TagEdit::Add;
    console::out(
        "{}",
        TRY(edit_tag(store, image, args.value("TAG"), edit), "Failed to tag image").short_line());
    return {};
}

Result<> tag_remove(ImageFs& store, const Args& args) {
    const auto filter = TRY(chosen_filter(args));
    // An explicit TAG wins over the tag in the filter. This is settled before the image is looked
    // up, so a call that names no tag either way fails without a search.
    const auto tag = args.has("TAG") ? args.find("TAG") : filter.tag();
    if (!tag) return fail("Must either supply tag name in filter or as a separate argument");
    const auto image = TRY(one_image(store, filter));
    console::out("{}",
                 TRY(edit_tag(store, image, *tag, TagEdit::Remove), "Failed to remove image tag")
                     .short_line());
    return {};
}

Command tag_commands() {
    // clang-format off
    return {
        .name = "tag",
        .about = "Manipulate image tags",
        .commands = {
            {
                .name = "add",
                .args = {
                    flag("replace",
                        "If the tag is already on another image of the same name, move it to this new image"),
                    positional("FILTER", "A filter string for the image to tag"),
                    positional("TAG", "The tag to apply to the image"),
                },
                .run = on_store<tag_add>,
            },
            {
                .name = "remove",
                .args = {
                    positional("FILTER", "A filter string for the image to un-tag"),
                    positional("TAG", "The tag to remove from the image (default: same as filter)")
                        .optional(),
                },
                .run = on_store<tag_remove>,
            },
        },
    };
    // clang-format on
}

}  // namespace

// The shared `filter` argument is constexpr, so `.optional()` in `list` yields a separate value
// and leaves it required for `path` and `describe`.
Command build() {
    constexpr Arg filter = positional("FILTER", "A filter string to limit the images listed");
    // clang-format off
    return {
        .name = "image",
        .about = "Manipulate named images in the ImageFS",
        .commands = {
            {
                .name = "list",
                .about = "List the named images present on the system",
                .args = {filter.optional()},
                .run = on_store<list, StoreUse::Read>,
            },
            {
                .name = "path",
                .about = "Output the full path to a named image within the ImageFS",
                .args = {filter},
                .run = on_store<path, StoreUse::Read>,
            },
            {
                .name = "describe",
                .args = {filter},
                .run = on_store<describe, StoreUse::Read>,
            },
            {
                .name = "add",
                .about = "Add a named image to the ImageFS",
                .args = {
                    option("imagerecord", "PATH",
                        "Read the image's ImageRecord from the specified file"),
                    positional("FILE", "The image source file. Pass '-' to read image from stdin"),
                },
                .run = on_store<add>,
            },
            {
                .name = "remove",
                .about = "Remove a named image from the ImageFS",
                .args = {
                    flag("multiple", "If the filter matches multiple images, remove them all"),
                    positional("FILTER", "A filter string to limit the images removed"),
                },
                .run = on_store<remove>,
            },
            {
                .name = "create",
                .about = "Create a new named image from a source file",
                .args = {
                    flag("encrypt", "Encrypt the blob"),
                    flag("dmcrypt", "Wrap the blob with a DM-Crypt device"),
                    flag("dmverity", "Wrap the blob with a DM-Verity device"),
                    flag("force", "Create a new image, even if a matching one already exists"),
                    flag("error-if-exists",
                        "If a matching image already exists, exit with an error rather than returning the existing image"),
                    positional("NAMETAG", "The name and (optional) tag for the new image"),
                    positional("FILE", "The image source file"),
                },
                .run = on_store<create>,
            },
            tag_commands(),
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_image
