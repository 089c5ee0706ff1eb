/*
 * Reads and writes image records as JSON in two shapes. A `BlobInfo` nests `vitals` and `origin`
 * as objects, while an `ImageRecord` has their fields flat beside `name` and `tags`. Both go
 * through the same `from_content` and `write_entries` of the two parts, so a change to a field
 * there reaches both shapes. Writing consumes the transforms, and the const forms therefore work
 * on a copy.
 */
#include "image/record.h"

#include <algorithm>

#include "util/field_codec.h"
#include "util/file.h"

namespace velmora {
namespace {

using record::defaulted;
using record::required;

record::Read<Timestamp> read_timestamp(const json::Value& value) {
    return record::parsed(value, Timestamp::parse, "an RFC 3339 formatted date and time string");
}

// `V` is `json::Value` or its const form, and that picks the overload of
// `ImageVitals::from_content`.
template <class V>
record::Read<BlobInfo> read_blob_info(V& value) {
    BlobInfo info;
    // An overloaded function cannot be passed by its name alone, hence the lambda;
    // `ImageOrigin::from_content` has one form and can.
    const auto vitals_of = [](auto&& vitals) { return ImageVitals::from_content(vitals); };
    TRY(record::read(value, {"BlobInfo"},
                     {required("vitals", info.vitals, vitals_of),
                      required("origin", info.origin, ImageOrigin::from_content)}));
    return info;
}

// The same value is read three times: for name and tags, for the vitals and for the origin. No
// field name may therefore occur in two of them, and no reader may object to the keys of the
// others.
template <class V>
record::Read<ImageRecord> read_image_record(V& value) {
    ImageRecord image;
    TRY(record::read(value, {"ImageRecord", record::ArrayForm::Refused},
                     {record::optional("name", image.name, record::text),
                      defaulted("tags", image.tags, record::texts)}));
    image.vitals = TRY(ImageVitals::from_content(value));
    image.origin = TRY(ImageOrigin::from_content(value));
    return image;
}

template <class V>
record::Read<ImageVitals> read_vitals(V& value) {
    ImageVitals vitals;
    const auto read_transforms = [](auto&& transforms) {
        return TransformSpec::read_list(std::forward<decltype(transforms)>(transforms));
    };
    TRY(record::read(value, {"ImageVitals"},
                     {required("filesize", vitals.filesize, field_codec::u64_from_string),
                      required("sha256", vitals.sha256, field_codec::hash_from_hex),
                      defaulted("transforms", vitals.transforms, read_transforms)}));
    return vitals;
}

// Forwarding lets an rvalue `ImageVitals` reach the overload that moves its transforms out.
// `ImageOrigin` has only a const one, so moving it changes nothing.
template <class Part>
json::Object entries_of(Part&& part) {
    json::Object object;
    std::forward<Part>(part).write_entries(object);
    return object;
}

}  // namespace

record::Read<ImageVitals> ImageVitals::from_content(const json::Value& value) {
    return read_vitals(value);
}

record::Read<ImageVitals> ImageVitals::from_content(json::Value& value) {
    return read_vitals(value);
}

void ImageVitals::write_entries(json::Object& object) const& {
    // The copy is a temporary, so this calls the rvalue overload below and not itself.
    ImageVitals(*this).write_entries(object);
}

void ImageVitals::write_entries(json::Object& object) && {
    // Sizes go out as strings, so one above 2^53 survives readers that hold JSON numbers as
    // doubles.
    object.insert("filesize", field_codec::u64_to_string(filesize));
    object.insert("sha256", field_codec::hash_to_hex(sha256));
    // An empty list writes no key at all, which the reader accepts because the field is defaulted.
    if (transforms.empty()) return;
    json::Array entries;
    entries.reserve(transforms.size());
    // The order has to be kept: it is the order of encoding, and mounting maps the list from its
    // end.
    for (auto& transform : transforms) entries.push_back(std::move(transform).serialize());
    // Drops the entries that were moved from, so none is left half emptied.
    transforms.clear();
    object.insert("transforms", std::move(entries));
}

// False for an image without transforms.
bool ImageVitals::holds_key() const {
    return std::ranges::any_of(transforms, &TransformSpec::holds_key);
}

record::Read<ImageOrigin> ImageOrigin::from_content(const json::Value& value) {
    ImageOrigin origin;
    TRY(record::read(value, {"ImageOrigin"},
                     {required("created", origin.created, read_timestamp),
                      required("srcFilename", origin.srcFilename, record::text),
                      required("srcFilesize", origin.srcFilesize, field_codec::u64_from_string),
                      required("srcSha256", origin.srcSha256, field_codec::hash_from_hex)}));
    return origin;
}

void ImageOrigin::write_entries(json::Object& object) const {
    object.insert("created", created.to_string());
    object.insert("srcFilename", srcFilename);
    object.insert("srcFilesize", field_codec::u64_to_string(srcFilesize));
    object.insert("srcSha256", field_codec::hash_to_hex(srcSha256));
}

Result<BlobInfo> BlobInfo::read(std::string_view text) {
    return record::from_json(text, [](auto&& value) { return read_blob_info(value); });
}

// Copies first, as the rvalue form empties the transforms of the object it is called on.
std::string BlobInfo::write_compact() const& { return BlobInfo(*this).write_compact(); }

std::string BlobInfo::write_compact() && {
    // Not from a list of members, which would be copied.
    json::Object object;
    object.insert("vitals", entries_of(std::move(vitals)));
    object.insert("origin", entries_of(std::move(origin)));
    return json::compact(object);
}

// Name and tags are copied from the reference; the parts of `info`, which is taken by value, are
// moved.
ImageRecord ImageRecord::from_reference(const ImageReference& reference, BlobInfo info) {
    return {reference.name, reference.tags, std::move(info.vitals), std::move(info.origin)};
}

Result<ImageRecord> ImageRecord::read_file(const Path& path) {
    // A file that cannot be opened is the caller's to explain; what it holds is ours.
    auto file = TRY(File::open(path));
    // The lambda gives `TRY` a scope of its own: a failure to read or parse returns from it and
    // gets the context below, instead of leaving the function bare.
    const auto read = [&]() -> Result<ImageRecord> {
        return record::from_json(TRY(json::read_document(file, path)),
                                 [](auto&& value) { return read_image_record(value); });
    };
    return read().context("Failed to parse JSON in '{}'", path);
}

std::string ImageRecord::write_pretty() const {
    return json::pretty(ImageRecord(*this).to_value());
}

json::Value ImageRecord::to_value() && {
    json::Object object;
    // A missing name or an empty tag list leaves its key out, and the reader takes both as
    // allowed.
    object.insert_if_present("name", name);
    if (!tags.empty()) object.insert("tags", json::array_of(tags));
    std::move(vitals).write_entries(object);
    origin.write_entries(object);
    return object;
}

std::string ImageRecord::short_line() const {
    // An image without a name shows as "()".
    return image::short_line(vitals.sha256, name.value_or("()"), tags);
}

}  // namespace velmora
