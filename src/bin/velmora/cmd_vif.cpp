// velmora vif: image files outside any store.

#include "commands.h"
#include "common.h"
#include "image/mount.h"
#include "util/console.h"
#include "util/durable.h"

namespace velmora::cmd_vif {
namespace {

Result<> write_record_file(const VifBuild& built) {
    const Path path = built.path.native() + ".imagerecord";
    console::err("Writing Image Record to {}", path);
    auto file = TRY(OutputFile::open(path, {.secret = built.record.vitals.holds_key()}),
                    "Failed to create file for ImageRecord");
    return file.commit(built.record.write_pretty() + '\n')
        .context("Failed to write ImageRecord file");
}

Result<> create(const Args& args) {
    for (const auto& file : args.values("FILE")) {
        ImageSpec spec{.src_path = file,
                       .name = args.find("name"),
                       .tags = args.values("tag"),
                       .transforms = chosen_transforms(args),
                       .output_dir = args.find("to")};
        const auto built = TRY(image::build(spec), "Failed to build image");
        if (args.has("imagerecord")) TRY(write_record_file(built));
        console::out("{}", built.record.write_pretty());
    }
    return {};
}

Result<> mount(const Args& args) {
    std::optional<ImageRecord> record;
    if (const auto path = args.find("imagerecord")) {
        record = TRY(ImageRecord::read_file(*path), "Failed to parse ImageRecord");
    }
    const Path base = args.find("to").value_or(".");

    for (const auto& file : args.values("FILE")) {
        const auto name = util::file_name(file);
        if (!name) return fail("Failed to parse mountpoint");
        const Path mount_path = base / (*name + ".mnt");
        console::out("Base path: {}", base);
        console::out("Mount path: {}", mount_path);
        TRY(record ? image::mount_with_record(file, *record, mount_path)
                   : image::mount_plain(file, mount_path),
            "Failed to mount image");
    }
    return {};
}

}  // namespace

Command build() {
    // clang-format off
    return {
        .name = "vif",
        .about = "View/manipulate VIF images",
        .commands = {
            {
                .name = "create",
                .about = "Create a new VIF from a provided image file",
                .args = {
                    flag("encrypt", "Encrypt the VIF(s)"),
                    flag("dmcrypt", "Wrap the VIF(s) with DM-Crypt device(s)"),
                    flag("dmverity", "Wrap the VIF(s) with DM-Verity device(s)"),
                    option("name", "NAME", "Name value for the ImageRecord"),
                    option("tag", "TAG", "Tag for the ImageRecord").repeated(),
                    flag("imagerecord", "Also output an imagerecord file for this VIF"),
                    option("to", "DIR", "Directory to write the VIF(s)").only_as('t'),
                    positional("FILE", "The source file(s) for the new VIF(s)").repeated(),
                },
                .run = create,
            },
            {
                .name = "mount",
                .about = "Mount one or more VIFs",
                .args = {
                    option("to", "DIR", "Directory to mount the VIF(s)").only_as('t'),
                    option("imagerecord", "FILE", "File containing an ImageRecord JSON object"),
                    positional("FILE", "The source VIF(s) to mount").repeated(),
                },
                .run = mount,
            },
        },
    };
    // clang-format on
}

}  // namespace velmora::cmd_vif
