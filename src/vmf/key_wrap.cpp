/*
 * Wraps and unwraps the 32-byte content key for one recipient, by a method that follows from the
 * key's type. The two factories parse and check the key first, so that `wrap` and `unwrap` can go
 * straight to the cipher. `Use` selects the public or private form while parsing, and the
 * direction in the helpers that serve both. `kind` names a key and `kind_of_entry` names an entry,
 * and the two have to build identical strings, because entries are looked up for a key by that
 * name.
 */
#include "vmf/key_wrap.h"

#include <openssl/rsa.h>

#include "util/sha256.h"
#include "vmf/curves.h"
#include "vmf/jwe_fields.h"

namespace velmora::jwe {
namespace {

using openssl::check;
using openssl::from_der;
using openssl::PKey;

constexpr std::size_t aes_key_size = 32;
/// What RFC 3394 adds to the key that it wraps.
constexpr std::size_t key_wrap_overhead = 8;
constexpr int min_rsa_modulus_bits = 2048;

enum class Use { Unwrap, Wrap };

Result<PKey> parse_rsa_key(ByteView der, Use use) {
    // The private reader takes PKCS #8 and the bare PKCS #1 form alike; the public forms take two.
    auto parsed = use == Use::Wrap
                      ? from_der<PKey>(der, d2i_PUBKEY)
                      : from_der<PKey>(der, std::bind_front(d2i_PrivateKey, EVP_PKEY_RSA));
    // The first reader expects a structure that names its algorithm. The bare PKCS #1 form names
    // none, so the fallback has to be told that it is RSA.
    if (!parsed && use == Use::Wrap) {
        parsed = from_der<PKey>(der, std::bind_front(d2i_PublicKey, EVP_PKEY_RSA));
    }

    auto key = TRY(std::move(parsed));
    // `d2i_PUBKEY` accepts whatever key type the DER names, so a well-formed EC public key gets
    // this far.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return fail("The key is not an RSA key.");
    // In bits: a modulus a few bits short still takes 256 bytes.
    if (EVP_PKEY_get_bits(key.get()) < min_rsa_modulus_bits) {
        return fail("key length must be 2048 or more.");
    }
    return key;
}

Result<PKey> parse_payload(const Key& key, Use use) {
    switch (key.keyType) {
        case KeyType::aes:
            // There is nothing to parse in an AES key. The null `PKey` means success here, and the
            // cipher later reads the payload itself.
            if (key.payload.size() == aes_key_size) return PKey();
            return fail("The key size must be 32: {}", key.payload.size());
        case KeyType::rsa: return parse_rsa_key(key.payload, use);
        case KeyType::ec:
            return use == Use::Wrap ? parse_public_curve_key(key.payload)
                                    : parse_private_curve_key(key.payload);
    }
    // Each case above returns. A new `KeyType` without a case would reach this line, which is
    // undefined behaviour.
    std::unreachable();
}

Result<PKey> parse_key(const Key& key, Use use) {
    auto parsed = parse_payload(key, use);
    if (parsed) return parsed;
    // Copied out before `parsed` is handed over, so that the format argument does not refer into
    // an error that is being moved from.
    const std::string reason = parsed.error().message();
    return std::move(parsed).context("Invalid key format: {}", reason);
}

/// RFC 3394. Unwrapping fails if the input has been changed.
Result<Bytes> aes_key_wrap(Use use, ByteView key, ByteView input) {
    const bool wrapping = use == Use::Wrap;
    // Wrapping takes exactly 32 bytes and unwrapping exactly 32 + 8 = 40.
    if (input.size() != content_key_size + (wrapping ? 0 : key_wrap_overhead)) {
        return fail("The wrapped key has the wrong length");
    }
    const auto cipher = TRY(openssl::own<openssl::CipherContext>(EVP_CIPHER_CTX_new()));
    // OpenSSL is not told the key's length and reads 32 bytes from it, which `parse_payload`
    // ensures for an AES key and the SHA-256 result for an agreed one. The null IV selects the
    // default initial value of RFC 3394, which is what unwrapping checks.
    TRY(check(EVP_CipherInit_ex(cipher.get(), EVP_aes_256_wrap(), nullptr, key.data(), nullptr,
                                wrapping ? 1 : 0)));
    // Sized for wrapping, which turns 32 bytes into 40. Unwrapping 40 bytes allocates 48 and fills
    // 32, so the buffer is cut to `written` afterwards. In this mode a single update does the
    // whole job.
    Bytes output(input.size() + key_wrap_overhead);
    int written = 0;
    TRY(check(EVP_CipherUpdate(cipher.get(), output.data(), &written, input.data(),
                               openssl::int_size(input))));
    output.resize(static_cast<std::size_t>(written));
    return output;
}

/// With SHA-1 for the label and the mask: OpenSSL's default, and what "RSA-OAEP" means.
Result<Bytes> rsa_oaep(Use use, const PKey& key, ByteView input) {
    const bool wrapping = use == Use::Wrap;
    const auto context = TRY(openssl::context_for(key));
    TRY(check(wrapping ? EVP_PKEY_encrypt_init(context.get())
                       : EVP_PKEY_decrypt_init(context.get())));
    // The padding can be set only on a context already initialised for an operation, so this has
    // to follow the init call.
    TRY(check(EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING)));
    const auto run = wrapping ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    return openssl::sized_output([&](std::uint8_t* output, std::size_t* size) {
        return run(context.get(), output, size, input.data(), input.size());
    });
}

/// The Concat KDF over the shared secret. One round of SHA-256 is exactly one AES-256 key.
Result<Hash> agree_on_key(const PKey& own, const PKey& peer, ByteView apu = {}, ByteView apv = {}) {
    Sha256 kdf;
    // Numbers enter the hash as four bytes, most significant first.
    const auto put_number = [&](std::size_t number) {
        const auto byte = [&](unsigned shift) {
            return static_cast<std::uint8_t>(number >> shift);
        };
        kdf.update(std::array{byte(24), byte(16), byte(8), byte(0)});
    };
    // The round counter, which starts at 1.
    put_number(1);
    kdf.update(TRY(shared_secret(own, peer)));
    // The length goes before each field, so an absent `apu` still adds four zero bytes. The
    // algorithm name has 14 characters and is hashed as 00 00 00 0E and then its text. Both sides
    // must hash the same bytes, or they derive different keys.
    for (const ByteView field : {bytes_of(ecdh_algorithm), apu, apv}) {
        put_number(field.size());
        kdf.update(field);
    }
    // The length of the derived key in bits: 256, hashed as 00 00 01 00.
    put_number(aes_key_size * 8);
    return kdf.finish();
}

// Makes a new key pair for each call and puts its public half into `header`, from which the reader
// repeats the agreement. No "apu" or "apv" is written, so the empty defaults of `agree_on_key`
// apply.
Result<Bytes> ecdh_wrap(const PKey& recipient, ByteView content_key, json::Object& header) {
    const auto ephemeral = TRY(generate_on_curve_of(recipient));
    header.insert("epk", TRY(public_jwk(ephemeral)));
    return aes_key_wrap(Use::Wrap, TRY(agree_on_key(ephemeral, recipient)), content_key);
}

Result<Bytes> ecdh_unwrap(const PKey& own, const Agreement* agreement, ByteView encrypted_key) {
    if (agreement == nullptr || agreement->epk == nullptr) {
        return fail("The entry holds no usable ephemeral key");
    }
    const auto sender = TRY(peer_from_jwk(*agreement->epk, own));
    // Unlike "epk", party information may be missing. It then counts as empty, which matches what
    // `ecdh_wrap` hashes.
    const auto party = [](const std::shared_ptr<const Bytes>& info) {
        return info != nullptr ? ByteView(*info) : ByteView();
    };
    return aes_key_wrap(
        Use::Unwrap, TRY(agree_on_key(own, sender, party(agreement->apu), party(agreement->apv))),
        encrypted_key);
}

}  // namespace

// The wrapper keeps the whole key beside the parsed one, because the AES paths read `key_.payload`
// while `parsed_` is null. For RSA and EC it holds just a public key, which cannot unwrap.
Result<KeyWrapper> KeyWrapper::for_encryption(const Key& key) {
    auto parsed = TRY(parse_key(key, Use::Wrap));
    return KeyWrapper(key, std::move(parsed));
}

Result<KeyWrapper> KeyWrapper::for_decryption(const Key& key) {
    auto parsed = TRY(parse_key(key, Use::Unwrap));
    return KeyWrapper(key, std::move(parsed));
}

std::string_view KeyWrapper::algorithm() const {
    switch (key_.keyType) {
        case KeyType::aes: return "A256KW";
        case KeyType::rsa: return "RSA-OAEP";
        case KeyType::ec: return ecdh_algorithm;
    }
    std::unreachable();
}

// A modulus of 2052 bits takes 257 bytes and gives "RSA-2056", as does an entry whose wrapped key
// is 257 bytes long.
std::string KeyWrapper::kind() const {
    switch (key_.keyType) {
        case KeyType::aes: return "AES";
        // Bytes, not bits, tell RSA keys apart here, as they do the entries that each can open.
        case KeyType::rsa: return fmt::format("RSA-{}", 8 * EVP_PKEY_get_size(parsed_.get()));
        // Every parsed EC key lies on one of our curves.
        case KeyType::ec: return std::string(curve_name(parsed_).value_or("EC"));
    }
    std::unreachable();
}

Result<KeyWrapper::Wrapped> KeyWrapper::wrap(ByteView content_key) const {
    Wrapped wrapped{.header = {{"kid", key_.id}, {"alg", std::string(algorithm())}}};
    // These are references into `wrapped`, so the "epk" that `ecdh_wrap` inserts reaches the
    // returned header.
    auto& [header, encrypted_key] = wrapped;
    switch (key_.keyType) {
        case KeyType::aes:
            encrypted_key = TRY(aes_key_wrap(Use::Wrap, key_.payload, content_key));
            break;
        case KeyType::rsa: encrypted_key = TRY(rsa_oaep(Use::Wrap, parsed_, content_key)); break;
        case KeyType::ec: encrypted_key = TRY(ecdh_wrap(parsed_, content_key, header)); break;
    }
    return wrapped;
}

Result<Bytes> KeyWrapper::unwrap(const Agreement* agreement, ByteView encrypted_key) const {
    switch (key_.keyType) {
        case KeyType::aes: return aes_key_wrap(Use::Unwrap, key_.payload, encrypted_key);
        case KeyType::rsa: return rsa_oaep(Use::Unwrap, parsed_, encrypted_key);
        case KeyType::ec: return ecdh_unwrap(parsed_, agreement, encrypted_key);
    }
    std::unreachable();
}

std::optional<std::string> kind_of_entry(std::string_view algorithm, const Agreement* agreement,
                                         ByteView encrypted_key) {
    // An "A256KW" entry of 40 bytes gives "AES", while one of 48 bytes matches no branch and gives
    // nothing.
    const bool wraps_a_content_key = encrypted_key.size() == content_key_size + key_wrap_overhead;
    if (algorithm == "A256KW" && wraps_a_content_key) return "AES";
    // An RSA-OAEP ciphertext is exactly as long as the modulus.
    if (algorithm == "RSA-OAEP" && !encrypted_key.empty()) {
        return fmt::format("RSA-{}", 8 * encrypted_key.size());
    }
    if (algorithm == ecdh_algorithm && wraps_a_content_key && agreement != nullptr &&
        agreement->epk != nullptr) {
        // An ephemeral key on a curve that has no name here falls through to nothing.
        if (const auto curve = curve_name(*agreement->epk)) return std::string(*curve);
    }
    return std::nullopt;
}

}  // namespace velmora::jwe
