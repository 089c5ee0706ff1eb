// Keys on the curves that we agree keys on: P-256, P-384, P-521, secp256k1, X25519 and X448.
#pragma once

#include <optional>

#include "util/json.h"
#include "util/openssl.h"

namespace velmora::jwe {

/// A DER SubjectPublicKeyInfo.
Result<openssl::PKey> parse_public_curve_key(ByteView der);
/// DER, as PKCS #8 or as a SEC 1 ECPrivateKey.
Result<openssl::PKey> parse_private_curve_key(ByteView der);

/// As a JWK names it: "P-256", "X25519" and so on.
Result<std::string_view> curve_name(const openssl::PKey& key);

Result<openssl::PKey> generate_on_curve_of(const openssl::PKey& model);

Result<json::Object> public_jwk(const openssl::PKey& key);

/// A public key as a JWK gives it, read but not yet put to any curve.
struct Jwk {
    std::string type;
    std::string name;
    Bytes x;
    Bytes y;
};

Result<Jwk> read_jwk(const json::Value& value);

/// The curve that a JWK names, if it is one of ours and the coordinates have its size. A key on
/// that curve is the only one that could agree on a key with it.
std::optional<std::string_view> curve_name(const Jwk& jwk);

/// Accepts only a point on the curve of `own`. With any other, a sender could learn our private key
/// a few bits at a time.
Result<openssl::PKey> peer_from_jwk(const Jwk& jwk, const openssl::PKey& own);

Result<Bytes> shared_secret(const openssl::PKey& own, const openssl::PKey& peer);

}  // namespace velmora::jwe
