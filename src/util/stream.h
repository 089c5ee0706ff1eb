// The one loop that moves large files: block by block through a fixed buffer, hashing on the way
// whatever its two ends were asked to hash.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "util/file.h"
#include "util/sha256.h"

namespace velmora {

/// What the two ends of a stream share: a name, and an account of the bytes that have passed.
class StreamEnd {
public:
    [[nodiscard]] const Path& path() const { return path_; }
    [[nodiscard]] std::uint64_t bytes_passed() const { return bytes_passed_; }

    /// Hashes everything that passes from now on.
    void start_hashing() { digest_.emplace(); }
    Result<Hash> finish_hashing();

protected:
    explicit StreamEnd(Path path) : path_(std::move(path)) {}

    void account_for(ByteView bytes);

private:
    Path path_;
    std::uint64_t bytes_passed_ = 0;
    std::optional<Sha256> digest_;
};

class Source : public StreamEnd {
public:
    /// Small enough that a block stays in the processor's cache from the read to the write.
    static constexpr std::size_t block_size = 131072;

    static Result<Source> open(const Path& path);

    Source(File file, Path path) : StreamEnd(std::move(path)), file_(std::move(file)) {}

    Result<Metadata> metadata() const { return file_.metadata(); }

    /// Makes the source end after that many bytes.
    void limit_to(std::uint64_t size) { limit_ = size; }

    /// Hands the rest of the file to `consume`, which may change a block in place. However the
    /// reads fall, every block but the last is full.
    Result<> for_each_block(const std::function<Result<>(ByteSpan)>& consume);

    /// Whether it was a read, rather than the consumer, that ended `for_each_block`.
    [[nodiscard]] bool read_failed() const { return read_failed_; }

private:
    File file_;
    std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();
    bool read_failed_ = false;
};

/// Borrows its file, which the owner still has to commit or close.
class Sink : public StreamEnd {
public:
    Sink(File& file, Path path) : StreamEnd(std::move(path)), file_(&file) {}

    Result<> write(ByteView bytes);

private:
    File* file_;
};

namespace util {

Result<> copy(Source& source, Sink& sink);

Result<Hash> sha256_file(const Path& path);

/// Creates or truncates a file, lets `fill` write it, and closes it.
Result<> write_stream(const Path& path, const std::function<Result<>(Sink&)>& fill);

/// In place, for a file that can simply be made again. Anything of value needs `replace_file`.
Result<> write_file(const Path& path, std::string_view content);

}  // namespace util
}  // namespace velmora
