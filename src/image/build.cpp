#include "image/build.h"

#include <algorithm>

#include "image/transform/transform.h"
#include "util/durable.h"
#include "util/fs.h"
#include "util/hex.h"
#include "util/text.h"

namespace velmora {
namespace {

/// A temporary file that one step of the build has filled.
struct Stage {
    StagedFile staged;
    std::uint64_t size;
    /// Of the last stage only.
    Hash sha256;
};

Result<Source> open_source(const Path& path) {
    // A pipe or a device is never read: whichever step gets it refuses it in its own words.
    Source source(TRY(File::open_at_once(path)), path);
    if (TRY(source.metadata()).type == FileType::Directory) return fail(std::errc::is_a_directory);
    return source;
}

Result<StagedFile> create_temp_file(const Path& dir) {
    return StagedFile::create(dir).context("Failed to create temporary file in '{}'",
                                           util::or_working_dir(dir));
}

Result<> copy_with_mode(Source& source, StagedFile& staged) {
    const auto original = TRY(source.metadata());
    if (original.type != FileType::Regular) {
        return fail("the source path is neither a regular file nor a symlink to a regular file");
    }
    TRY(staged.file().set_permissions(original.permissions));
    Sink sink(staged.file(), staged.path());
    return util::copy(source, sink);
}

/// The finished file, and what it was made from.
struct Product {
    Stage stage;
    SourceInfo source;
};

Result<SourceInfo> facts_of(Source& hashed) {
    const Hash hash = TRY(hashed.finish_hashing());
    return SourceInfo{hashed.bytes_passed(), hash};
}

/// The copy has the source's hash, so one digest serves for both. It is taken even if the source
/// was hashed before: the name of an image must follow from the bytes that were written.
Result<Product> copy_source(Source& source, const Path& dir) {
    auto staged = TRY(create_temp_file(dir));
    source.start_hashing();
    TRY(copy_with_mode(source, staged), "Failed to copy data from '{}' to '{}'", source.path(),
        staged.path());
    const SourceInfo facts = TRY(facts_of(source));
    return Product{{std::move(staged), facts.size, facts.sha256}, facts};
}

/// Runs one transform, and fills in the info of its `entry`.
Result<Stage> encode(TransformSpec& entry, Source& input, const Path& dir, bool is_last) {
    const Transform* transform = TRY(transform::lookup(entry.type));
    auto staged = TRY(create_temp_file(dir));
    Sink output(staged.file(), staged.path());
    if (is_last) output.start_hashing();

    const auto info = TRY(transform->encode(input, output),
                          "Failed to encode '{}' with transform '{}'", input.path(), entry.type);
    TRY(entry.set_info_text(info), "Failed to encode options for transform '{}'", entry.type);
    const Hash hash = is_last ? TRY(output.finish_hashing()) : Hash();
    return Stage{std::move(staged), output.bytes_passed(), hash};
}

/// The source is hashed as the first transform reads it, the result as the last one writes it.
Result<Product> apply_transforms(Source& source, const std::optional<SourceInfo>& known,
                                 std::span<TransformSpec> entries, const Path& dir) {
    if (!known) source.start_hashing();
    auto stage = TRY(encode(entries.front(), source, dir, entries.size() == 1));
    const SourceInfo facts = known ? *known : TRY(facts_of(source));
    for (TransformSpec& entry : entries.subspan(1)) {
        auto input = TRY(Source::open(stage.staged.path()));
        stage = TRY(encode(entry, input, dir, &entry == &entries.back()));
    }
    return Product{std::move(stage), facts};
}

Result<Path> output_file_name(const OutputName& naming, const Path& source_name, const Hash& hash) {
    if (naming.kind == OutputName::Kind::Sha256) return hex::encode(hash);
    if (naming.file_name) return *naming.file_name;
    return image::vif_file_name(source_name, hash);
}

/// An entry without info for each transform that the finished image will have.
std::vector<TransformSpec> planned_transforms(const ImageSpec& spec) {
    std::vector<TransformSpec> entries;
    for (const auto* types : {&spec.src_transforms, &spec.transforms}) {
        for (const auto& type : *types) entries.push_back({type});
    }
    return entries;
}

}  // namespace

Result<bool> ImageSpec::matches_record(const ImageRecord& record) {
    if (!std::ranges::equal(planned_transforms(*this), record.vitals.transforms, {},
                            &TransformSpec::type, &TransformSpec::type)) {
        return false;
    }
    if (!src_info) {
        const auto source = TRY(util::metadata(src_path));
        if (source.type != FileType::Regular || source.size != record.origin.srcFilesize) {
            return false;
        }
        const Hash hash = TRY(util::sha256_file(src_path));
        src_info = {source.size, hash};
    }
    return src_info->size == record.origin.srcFilesize &&
           src_info->sha256 == record.origin.srcSha256;
}

Result<VifBuild> image::build(ImageSpec& spec) {
    if (spec.name) TRY(util::require_utf8(*spec.name, "Image name"));
    for (const auto& tag : spec.tags) TRY(util::require_utf8(tag, "Image tag"));

    auto source =
        TRY(open_source(spec.src_path), "Failed to process input path '{}'", spec.src_path);
    const auto source_name = util::file_name(spec.src_path).value_or("");
    const Path dir = spec.output_dir.value_or(spec.src_path.parent_path());

    auto transforms = planned_transforms(spec);
    const auto to_apply = std::span(transforms).last(spec.transforms.size());
    auto [result, origin] =
        TRY(to_apply.empty() ? copy_source(source, dir)
                             : apply_transforms(source, spec.src_info, to_apply, dir));
    spec.src_info = origin;

    const Path path = dir / TRY(output_file_name(spec.output_name, source_name, result.sha256));
    TRY(result.staged.commit(path), "Failed to make file '{}' persistent", path);

    return VifBuild{path,
                    {.name = spec.name,
                     .tags = spec.tags,
                     .vitals = {result.size, result.sha256, std::move(transforms)},
                     .origin = {Timestamp::now(), util::to_utf8_lossy(source_name), origin.size,
                                origin.sha256}}};
}

Result<Path> image::vif_file_name(const Path& path, std::optional<Hash> hash) {
    if (!hash) hash = TRY(util::sha256_file(path));
    Path stem = util::file_name(path).value_or("");
    while (stem.has_extension()) stem = stem.stem();
    return path.parent_path() / fmt::format("{}_{}.vif", stem, short_hash(*hash));
}

}  // namespace velmora
