/*
 * Reads, makes and writes keys on a fixed set of curves, and agrees on secrets with them. One
 * table ties OpenSSL's curve numbers to JWK names and coordinate sizes, and both OpenSSL keys and
 * JWKs are matched against it. For an agreement, a JWK is read, its names and sizes are checked,
 * and it becomes a peer key on the curve of our own key, from which the secret is derived.
 */
#include "vmf/curves.h"

#include <openssl/core_names.h>

#include <algorithm>

#include "vmf/jwe_fields.h"

namespace velmora::jwe {
namespace {

using openssl::check;
using openssl::PKey;

/// Leads a point that is written as its two coordinates.
constexpr std::uint8_t uncompressed_point = 0x04;

// The size is in bytes, rounded up: the 521 bits of P-521 take 66. For "EC" the nid is that of the
// group, for "OKP" that of the key type itself.
struct Curve {
    int nid;
    std::string_view jwk_type;
    std::string_view jwk_name;
    std::size_t coordinate_size;

    // An "OKP" key has x alone.
    [[nodiscard]] bool has_y() const { return jwk_type == "EC"; }
};

constexpr Curve curves[] = {
    {NID_X9_62_prime256v1, "EC", "P-256", 32}, {NID_secp384r1, "EC", "P-384", 48},
    {NID_secp521r1, "EC", "P-521", 66},        {NID_secp256k1, "EC", "secp256k1", 32},
    {NID_X25519, "OKP", "X25519", 32},         {NID_X448, "OKP", "X448", 56},
};

Result<Curve> curve_by_nid(int nid) {
    const auto* curve = std::ranges::find(curves, nid, &Curve::nid);
    if (curve == std::end(curves)) return fail("A curve name cannot be determined.");
    return *curve;
}

Result<Curve> curve_of(const PKey& key) {
    const int type = EVP_PKEY_get_base_id(key.get());
    // X25519 and X448 are key types of their own, while all "EC" keys share one type and differ by
    // group. Another type, such as RSA, is not in the table and fails there.
    if (type != EVP_PKEY_EC) return curve_by_nid(type);
    char group[64] = {};
    TRY(check(EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr)));
    return curve_by_nid(OBJ_txt2nid(group));
}

/// What the algorithm identifier claims, whether or not a valid key follows.
int claimed_nid(const X509_PUBKEY& info) {
    // These pointers are borrowed from `info` and must not be freed.
    ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR* identifier = nullptr;
    X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &identifier, &info);
    if (OBJ_obj2nid(algorithm) != NID_X9_62_id_ecPublicKey) return OBJ_obj2nid(algorithm);

    int parameter_type = 0;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameter_type, &parameter, identifier);
    // Only a curve given by its object identifier counts. Parameters spelled out in full give
    // NID_undef, which the table does not hold.
    if (parameter_type != V_ASN1_OBJECT) return NID_undef;
    return OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter));
}

}  // namespace

Result<PKey> parse_public_curve_key(ByteView der) {
    using KeyInfo = openssl::Handle<X509_PUBKEY, X509_PUBKEY_free>;
    const auto info = openssl::from_der<KeyInfo>(der, d2i_X509_PUBKEY);
    // The claim is checked first, so that a wrong kind of key gets this message, while a bad key
    // on one of our curves gets OpenSSL's own error below.
    if (!info || !curve_by_nid(claimed_nid(**info))) {
        return fail("The public key must be wrapped by SubjectPublicKeyInfo.");
    }
    // This adds a reference, so the key outlives `info`.
    return openssl::own<PKey>(X509_PUBKEY_get(info->get()));
}

Result<PKey> parse_private_curve_key(ByteView der) {
    auto key = TRY(openssl::from_der<PKey>(der, d2i_AutoPrivateKey));
    // The parser also takes other kinds of key, such as RSA; this turns them away.
    TRY(curve_of(key));
    return key;
}

// The view points into the constant table, so it may outlive the key.
Result<std::string_view> curve_name(const PKey& key) { return TRY(curve_of(key)).jwk_name; }

Result<PKey> generate_on_curve_of(const PKey& model) {
    const auto context = TRY(openssl::context_for(model));
    // Must start as null, so that OpenSSL allocates the key, which the handle then owns.
    EVP_PKEY* generated = nullptr;
    TRY(check(EVP_PKEY_keygen_init(context.get())));
    TRY(check(EVP_PKEY_keygen(context.get(), &generated)));
    return PKey(generated);
}

Result<json::Object> public_jwk(const PKey& key) {
    const Curve curve = TRY(curve_of(key));
    const auto point = TRY(openssl::sized_output([&](std::uint8_t* output, std::size_t* size) {
        return EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                               output, *size, size);
    }));
    const std::size_t size = curve.coordinate_size;
    // P-256 gives 1 + 2 * 32 = 65 bytes: the lead byte, x, then y. X25519 gives its 32 bytes bare.
    // A compressed point, 33 bytes on P-256, is refused.
    if (point.size() != (curve.has_y() ? 1 + 2 * size : size)) {
        return fail("Unexpected form of public key");
    }

    json::Object jwk{{"kty", std::string(curve.jwk_type)}, {"crv", std::string(curve.jwk_name)}};
    jwk.insert("x", encode(ByteView(point).subspan(curve.has_y() ? 1 : 0, size)));
    if (curve.has_y()) jwk.insert("y", encode(ByteView(point).last(size)));
    return jwk;
}

// A missing y stays empty, as it must for "OKP"; curve_name decides whether that fits the curve.
Result<Jwk> read_jwk(const json::Value& value) {
    Jwk jwk;
    TRY(record::read(
        value, {"Jwk"},
        {record::required("kty", jwk.type, record::text),
         record::required("crv", jwk.name, record::text), record::required("x", jwk.x, read_bytes),
         record::defaulted("y", jwk.y, read_bytes)}));
    return jwk;
}

std::optional<std::string_view> curve_name(const Jwk& jwk) {
    const auto* curve = std::ranges::find(curves, jwk.name, &Curve::jwk_name);
    // The end test must come first, as the others read the table entry. Sizes must match exactly:
    // a P-256 x of 31 bytes, its leading zero dropped, is refused.
    if (curve == std::end(curves) || jwk.type != curve->jwk_type ||
        jwk.x.size() != curve->coordinate_size ||
        jwk.y.size() != (curve->has_y() ? jwk.x.size() : 0)) {
        return std::nullopt;
    }
    return curve->jwk_name;
}

Result<PKey> peer_from_jwk(const Jwk& jwk, const PKey& own) {
    const Curve curve = TRY(curve_of(own));
    // A JWK that fits no curve gives nullopt, which equals no name, so it is refused here too.
    // Past this point the coordinate sizes are known to be right.
    if (curve_name(jwk) != curve.jwk_name) {
        return fail("The ephemeral key is not on the curve of this key");
    }

    // A count and a value: one lead byte before x and y, none before a lone x.
    Bytes point(curve.has_y() ? 1 : 0, uncompressed_point);
    std::ranges::copy(jwk.x, std::back_inserter(point));
    std::ranges::copy(jwk.y, std::back_inserter(point));
    // OpenSSL refuses a point that does not satisfy the curve's equation.
    auto peer = TRY(openssl::own<PKey>(EVP_PKEY_new()));
    // A new key has no type or group; it needs those of `own` before it can take a point.
    TRY(check(EVP_PKEY_copy_parameters(peer.get(), own.get())));
    TRY(check(EVP_PKEY_set1_encoded_public_key(peer.get(), point.data(), point.size())));
    return peer;
}

// `own` must hold its private half; of `peer` the public one is enough. The result is the raw
// secret, not yet a key: 32 bytes on P-256.
Result<Bytes> shared_secret(const PKey& own, const PKey& peer) {
    const auto context = TRY(openssl::context_for(own));
    TRY(check(EVP_PKEY_derive_init(context.get())));
    TRY(check(EVP_PKEY_derive_set_peer(context.get(), peer.get())));
    return openssl::sized_output(std::bind_front(EVP_PKEY_derive, context.get()));
}

}  // namespace velmora::jwe
