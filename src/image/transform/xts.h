// What the two encrypting transforms share: their info record, and AES-128-XTS over a stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"
#include "util/json.h"
#include "util/stream.h"

namespace velmora {

/// How a file is cut into XTS data units.
enum class CryptAlg {
    /// "aes-xts": units of 128 KiB, all under one tweak.
    AesXts,
    /// "aes-xts-plain64": 512-byte sectors, each tweaked by its number, as dm-crypt reads them.
    AesXtsPlain64,
};

/// The info record of both. In the messages of dmcrypt it goes by "DmCryptInfo".
struct CryptInfo {
    /// With a fresh random key.
    static Result<CryptInfo> generate(CryptAlg alg, std::uint64_t len);
    /// The record of the transform that writes `own`. dmcrypt also accepts the other's cipher name.
    static Result<CryptInfo> read(std::string_view info, CryptAlg own);

    [[nodiscard]] std::string to_text() const;

    CryptAlg alg{};
    Bytes key;
    /// The tweak of "aes-xts". We never write one, which means zeros.
    std::optional<Bytes> iv;
    /// The size of the plain image.
    std::uint64_t len = 0;
};

namespace crypt {

enum class Direction { Decrypt, Encrypt };

/// Runs all of `source` through the cipher. The output is exactly as long.
Result<> cipher_stream(const CryptInfo& info, Direction direction, Source& source,
                       Sink& destination);

/// The same from one named file to another.
Result<> decrypt_file(const CryptInfo& info, const Path& source, const Path& destination);

/// Replaces the values of "key" and "iv" and leaves the rest as it is.
void hide_key(json::Object& info);

}  // namespace crypt
}  // namespace velmora
