#include "imagefs/imagefs.h"
#include "util/console.h"
#include "util/file.h"
#include "util/fs.h"
#include "util/hash_path.h"
#include "util/hex.h"
#include "util/json.h"
#include "util/text.h"

// A meta object is "blobinfo LENGTH", a NUL, and LENGTH bytes: a line with the blob's hash, a line
// with the name of the encoding, and the BlobInfo. Every byte counts, since their hash is its name.

namespace velmora {
namespace {

constexpr std::string_view object_kind = "blobinfo";
constexpr std::string_view object_encoding = "json";

/// Takes everything up to and including `end` from the front, or all that is left, and gives it
/// without its last byte.
std::string_view take_through(std::string_view& rest, char end) {
    const auto taken = rest.substr(0, std::min(rest.find(end), rest.size()) + 1);
    rest.remove_prefix(taken.size());
    return taken.substr(0, taken.size() - 1);
}

Result<> check_header(std::string_view header) {
    if (!util::is_utf8(header)) return console::report_invalid_data("Failed utf8 parse");
    const auto blank = header.find(' ');
    if (blank == std::string_view::npos) return fail(ErrorKind::InvalidData);
    if (!util::parse_unsigned<std::uint64_t>(header.substr(blank + 1))) {
        return console::report_invalid_data("Failed usize parse");
    }
    if (header.substr(0, blank) != object_kind) return fail(ErrorKind::InvalidData);
    return {};
}

}  // namespace

Path ImageFs::meta_object_path(const Hash& id) const {
    return root_ / layout::meta_objects / util::blob_path_for_hash(id, layout::object_fanout);
}

Result<BlobInfo> ImageFs::read_meta_object(const Hash& id) const {
    // Its header and hash line take far less than a block; what follows is one JSON document.
    constexpr std::size_t room_before_json = 4096;
    const Path path = meta_object_path(id);
    auto read = TRY(File::open(path)).read_to_end(json::max_document_size + room_before_json);
    if (!read && read.error().is(std::errc::file_too_large)) return fail(json::too_large(path));
    const auto object = TRY(std::move(read));
    std::string_view rest = object;
    TRY(check_header(take_through(rest, '\0')));
    TRY(util::check_stream_text(take_through(rest, '\n')));

    const auto encoding = take_through(rest, '\n');
    TRY(util::check_stream_text(encoding));
    if (encoding != object_encoding) {
        console::err("ERROR: Unrecognized blobinfo encoding: {}", encoding);
        return fail("Unrecognized blobinfo encoding: {}", encoding);
    }

    auto info = BlobInfo::read(rest);
    if (!info) return console::report_invalid_data("JSON Parse Error: " + info.error().message());
    return info;
}

Result<std::string> ImageFs::meta_object(BlobInfo info) {
    const auto lines = fmt::format("{}\n{}\n", hex::encode(info.vitals.sha256), object_encoding);
    const auto json = std::move(info).write_compact();
    // Numbers can be written longer than they were read, as 1E15 is, so a record that passed the
    // cap can make more than it.
    if (json.size() > json::max_document_size) {
        return fail("The meta object would be larger than the {} MiB that a reader takes",
                    json::max_document_size >> 20U);
    }
    // A transform's info stands deeper in it than in the record that it was read from.
    if (!json::reads_back(json)) {
        return fail("The meta object would nest deeper than the {} levels that a reader takes",
                    json::max_depth);
    }
    return fmt::format("{} {}{}{}", object_kind, lines.size() + json.size(), '\0', lines) + json;
}

Result<Hash> ImageFs::write_meta_object(std::string_view object, bool holds_key) {
    const Hash id = TRY(Sha256::of(bytes_of(object)));
    TRY(put_file(meta_object_path(id), object, holds_key ? private_mode : shared_mode));
    return id;
}

Result<> ImageFs::remove_meta_object(const Hash& id) {
    TRY(make_writable());
    const Path path = meta_object_path(id);
    TRY(util::remove_file(path));
    unsynced_.insert(path.parent_path());
    return {};
}

}  // namespace velmora
