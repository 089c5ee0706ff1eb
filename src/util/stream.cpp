/*
 * Moves files block by block from a `Source` to a consumer, often a `Sink`, counting and on
 * request hashing the bytes at either end. Hashing must be started before the first block, or the
 * hash covers only what came later. `write_stream` returns the result of closing the file, but
 * only once filling it has succeeded.
 */
#include "util/stream.h"

#include <algorithm>

#include "util/signals.h"

namespace velmora {

Result<Hash> StreamEnd::finish_hashing() {
    if (!digest_) return fail("'{}' was not hashed", path_);
    return digest_->finish();
}

void StreamEnd::account_for(ByteView bytes) {
    bytes_passed_ += bytes.size();
    if (digest_) digest_->update(bytes);
}

Result<Source> Source::open(const Path& path) { return Source(TRY(File::open(path)), path); }

Result<> Source::for_each_block(const std::function<Result<>(ByteSpan)>& consume) {
    struct alignas(4096) Buffer {
        std::array<std::uint8_t, block_size> bytes;
    };
    const auto buffer = std::make_unique_for_overwrite<Buffer>();
    for (;;) {
        // Between blocks, where stopping leaves no more than a file that is not finished.
        TRY(signals::check());
        // With a limit of 200000 the first read asks for 131072 bytes and the second for 68928,
        // which is less than a block and so ends the loop.
        const auto wanted = std::min<std::uint64_t>(block_size, limit_ - bytes_passed());
        const auto count = file_.read(ByteSpan(buffer->bytes).first(wanted));
        if (!count) {
            read_failed_ = true;
            return fail(count.error());
        }
        const auto block = ByteSpan(buffer->bytes).first(*count);
        // Has to come before `consume`, which may change the block in place: the hash is of the
        // bytes as read.
        account_for(block);
        // A file of exactly one block takes a second, empty read to find its end, and that is not
        // passed on.
        if (!block.empty()) TRY(consume(block));
        if (block.size() < block_size) return {};
    }
}

Result<> Sink::write(ByteView bytes) {
    account_for(bytes);
    return file_->write(bytes);
}

Result<> util::copy(Source& source, Sink& sink) {
    return source.for_each_block([&](ByteSpan block) { return sink.write(block); });
}

Result<Hash> util::sha256_file(const Path& path) {
    auto source = TRY(Source::open(path));
    source.start_hashing();
    TRY(source.for_each_block([](ByteSpan) { return Result<>(); }));
    return source.finish_hashing();
}

Result<> util::write_stream(const Path& path, const std::function<Result<>(Sink&)>& fill) {
    auto file = TRY(File::create(path));
    Sink sink(file, path);
    TRY(fill(sink));
    return file.close();
}

Result<> util::write_file(const Path& path, std::string_view content) {
    return write_stream(path, [&](Sink& sink) { return sink.write(bytes_of(content)); });
}

}  // namespace velmora
