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

record::Read<BlobInfo> read_blob_info(const json::Value& value) {
    BlobInfo info;
    TRY(record::read(value, {"BlobInfo"},
                     {required("vitals", info.vitals, ImageVitals::from_content),
                      required("origin", info.origin, ImageOrigin::from_content)}));
    return info;
}

record::Read<ImageRecord> read_image_record(const json::Value& value) {
    ImageRecord image;
    TRY(record::read(value, {"ImageRecord", record::ArrayForm::Refused},
                     {record::optional("name", image.name, record::text),
                      defaulted("tags", image.tags, record::texts)}));
    image.vitals = TRY(ImageVitals::from_content(value));
    image.origin = TRY(ImageOrigin::from_content(value));
    return image;
}

json::Object entries_of(const auto& part) {
    json::Object object;
    part.write_entries(object);
    return object;
}

}  // namespace

record::Read<ImageVitals> ImageVitals::from_content(const json::Value& value) {
    ImageVitals vitals;
    TRY(record::read(value, {"ImageVitals"},
                     {required("filesize", vitals.filesize, field_codec::u64_from_string),
                      required("sha256", vitals.sha256, field_codec::hash_from_hex),
                      defaulted("transforms", vitals.transforms, TransformSpec::read_list)}));
    return vitals;
}

void ImageVitals::write_entries(json::Object& object) const {
    object.insert("filesize", field_codec::u64_to_string(filesize));
    object.insert("sha256", field_codec::hash_to_hex(sha256));
    if (!transforms.empty()) {
        object.insert("transforms", json::array_of(transforms, &TransformSpec::serialize));
    }
}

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
    return record::from_json(text, read_blob_info);
}

std::string BlobInfo::write_compact() const {
    return json::compact(
        json::Object{{"vitals", entries_of(vitals)}, {"origin", entries_of(origin)}});
}

ImageRecord ImageRecord::from_reference(const ImageReference& reference, BlobInfo info) {
    return {reference.name, reference.tags, std::move(info.vitals), std::move(info.origin)};
}

Result<ImageRecord> ImageRecord::read_file(const Path& path) {
    // A file that cannot be opened is the caller's to explain; what it holds is ours.
    auto file = TRY(File::open(path));
    const auto read = [&]() -> Result<ImageRecord> {
        return record::from_json(TRY(json::read_document(file, path)), read_image_record);
    };
    return read().context("Failed to parse JSON in '{}'", path);
}

std::string ImageRecord::write_pretty() const {
    json::Object object;
    object.insert_if_present("name", name);
    if (!tags.empty()) object.insert("tags", json::array_of(tags));
    vitals.write_entries(object);
    origin.write_entries(object);
    return json::pretty(std::move(object));
}

std::string ImageRecord::short_line() const {
    return image::short_line(vitals.sha256, name.value_or("()"), tags);
}

}  // namespace velmora
