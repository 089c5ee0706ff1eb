// The records that describe an image, and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/reference.h"
#include "image/transform/transform_spec.h"
#include "util/bytes.h"
#include "util/path.h"
#include "util/record.h"
#include "util/timestamp.h"

namespace velmora {

/// What an image file is.
struct ImageVitals {
    /// Also from an object that holds these members among others. Given a value that it may
    /// change, it takes out the transforms' infos.
    static record::Read<ImageVitals> from_content(const json::Value& value);
    static record::Read<ImageVitals> from_content(json::Value& value);
    void write_entries(json::Object& object) const&;
    void write_entries(json::Object& object) &&;

    /// Whether anyone who can read these vitals can decrypt the image.
    [[nodiscard]] bool holds_key() const;

    std::uint64_t filesize = 0;
    Hash sha256{};
    /// Oldest first.
    std::vector<TransformSpec> transforms;
};

/// What an image was made from, and when.
struct ImageOrigin {
    /// Also from an object that holds these members among others.
    static record::Read<ImageOrigin> from_content(const json::Value& value);
    void write_entries(json::Object& object) const;

    Timestamp created;
    std::string srcFilename;
    std::uint64_t srcFilesize = 0;
    Hash srcSha256{};
};

/// What the store knows about one version of an image.
struct BlobInfo {
    static Result<BlobInfo> read(std::string_view text);
    [[nodiscard]] std::string write_compact() const&;
    [[nodiscard]] std::string write_compact() &&;

    ImageVitals vitals;
    ImageOrigin origin;
};

/// A named, tagged image. In JSON, its vitals and origin stand flat beside the name and tags.
struct ImageRecord {
    static ImageRecord from_reference(const ImageReference& reference, BlobInfo info);
    static Result<ImageRecord> read_file(const Path& path);

    /// Without a final line feed.
    [[nodiscard]] std::string write_pretty() const;
    /// What `write_pretty` lays out, made of this record.
    [[nodiscard]] json::Value to_value() &&;
    [[nodiscard]] std::string short_line() const;

    std::optional<std::string> name;
    std::vector<std::string> tags;
    ImageVitals vitals;
    ImageOrigin origin;
};

}  // namespace velmora
