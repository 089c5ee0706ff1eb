/*
 * Reads keys and rings through the kernel's keyctl calls and turns the raw bytes into serials and
 * descriptions. A ring is itself a key whose payload lists its entries, so entries builds on
 * payload, and both payload and describe share one loop that sizes the buffer.
 */
#include "util/keyring.h"

#include <keyutils.h>

#include <cstring>

#include "util/syscall.h"
#include "util/text.h"

namespace velmora::keyring {
namespace {

/// Both calls answer the size that they need, which can grow between one call and the next.
Result<Bytes> read_all(long (*call)(key_serial_t, char*, std::size_t), Serial key) {
    Bytes content;
    for (;;) {
        const auto size = static_cast<std::size_t>(TRY(util::system_call(
            [&] { return call(key, reinterpret_cast<char*>(content.data()), content.size()); })));
        // Must be taken before the resize, which would make it true every time. A 10-byte key
        // answers 10 to the empty buffer, then fits on the second round.
        const bool fitted = size <= content.size();
        content.resize(size);
        if (fitted) return content;
    }
}

}  // namespace

Result<Serial> find_ring(const char* description) {
    return util::system_call([&] { return ::request_key("keyring", description, nullptr, 0); });
}

Result<std::vector<Serial>> entries(Serial ring) {
    const auto packed = TRY(payload(ring));
    std::vector<Serial> serials(packed.size() / sizeof(Serial));
    if (!serials.empty()) {
        // Skipped for an empty ring, since memcpy must not be given a null pointer even for no
        // bytes.
        std::memcpy(serials.data(), packed.data(), serials.size() * sizeof(Serial));
    }
    return serials;
}

Result<Description> describe(Serial key) {
    // "type;uid;gid;permissions;description" and a NUL. The description may hold semicolons too.
    const auto answer = TRY(read_all(::keyctl_describe, key));
    const auto fields = util::split(text_of(answer).substr(0, text_of(answer).find('\0')), ";");
    constexpr std::size_t description = 4;
    if (fields.size() <= description) return fail(ErrorKind::InvalidData);
    // Joins the fields from the fifth on again, so a description "a;b" that was split comes back
    // whole.
    return Description{std::string(fields.front()),
                       fmt::to_string(fmt::join(std::span(fields).subspan(description), ";"))};
}

Result<Bytes> payload(Serial key) { return read_all(::keyctl_read, key); }

}  // namespace velmora::keyring
