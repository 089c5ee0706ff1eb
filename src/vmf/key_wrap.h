// JWE key management (RFC 7518): wrapping a content key for one recipient, and unwrapping it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "util/json.h"
#include "util/openssl.h"
#include "vmf/curves.h"

namespace velmora::jwe {

constexpr std::size_t content_key_size = 32;
constexpr std::string_view ecdh_algorithm = "ECDH-ES+A256KW";

/// The most bytes that "apu" or "apv" may hold once decoded. Each agreement hashes them after its
/// own shared secret, so that nothing of it can be done once for the entries that share them, and
/// decoys could make each key hash the whole document a hundred times over. Our writer sets
/// neither; others put a name or a nonce there.
constexpr std::size_t max_party_info_size = 1024;

/// What ECDH-ES+A256KW reads of a recipient's header besides "alg", decoded once for a document.
/// A parameter that the entry takes from the shared header is the shared header's, decoded once for
/// all the entries.
struct Agreement {
    std::shared_ptr<const Jwk> epk;
    std::shared_ptr<const Bytes> apu;
    std::shared_ptr<const Bytes> apv;
};

/// One key, checked and parsed. Its kind fixes the algorithm: A256KW for aes, RSA-OAEP for rsa and
/// ECDH-ES+A256KW for ec.
class KeyWrapper {
public:
    struct Wrapped {
        json::Object header;
        Bytes encrypted_key;
    };

    /// From the AES key itself or a public key in DER.
    static Result<KeyWrapper> for_encryption(const Key& key);
    /// From the AES key itself or a private key in DER.
    static Result<KeyWrapper> for_decryption(const Key& key);

    [[nodiscard]] std::string_view algorithm() const;
    /// What a reader's key of this kind spends its uses on, the entries that `kind_of_entry` gives
    /// the same name: "AES", "RSA-" and the modulus in bits (rounded up to bytes), or the curve's
    /// name.
    [[nodiscard]] std::string kind() const;
    [[nodiscard]] const std::string& id() const { return key_.id; }

    Result<Wrapped> wrap(ByteView content_key) const;
    /// `agreement` is what an EC key needs of the entry's header, and null if the header does not
    /// hold it.
    Result<Bytes> unwrap(const Agreement* agreement, ByteView encrypted_key) const;

private:
    KeyWrapper(Key key, openssl::PKey parsed) : key_(std::move(key)), parsed_(std::move(parsed)) {}

    Key key_;
    /// Null for an AES key.
    openssl::PKey parsed_;
};

/// The kind of key, as `KeyWrapper::kind` names it, that could open an entry of that algorithm:
/// for RSA-OAEP the one whose modulus is as long as the wrapped key, for ECDH-ES+A256KW the one on
/// the curve of the ephemeral key. Nothing if no key could, as where the wrapped key has a length
/// that unwrapping refuses.
std::optional<std::string> kind_of_entry(std::string_view algorithm, const Agreement* agreement,
                                         ByteView encrypted_key);

}  // namespace velmora::jwe
