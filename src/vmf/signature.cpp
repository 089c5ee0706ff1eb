/*
 * Signs a JSON document with an RSA key and checks such a signature against the certificate stored
 * with it. Both directions run the same steps in the same order: `start`, `select_padding`,
 * `feed`, then the final call. Sharing these helpers keeps the digest, the padding and the covered
 * bytes equal on both sides, and a change to one of them makes existing signatures fail.
 */
#include "vmf/signature.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "util/base64.h"
#include "util/console.h"

namespace velmora::vmf {
namespace {

using openssl::check;

/// Gives the context of the key, which belongs to `digest`.
template <class Init>
Result<EVP_PKEY_CTX*> start(const openssl::DigestContext& digest, Init init,
                            const openssl::PKey& key) {
    EVP_PKEY_CTX* key_context = nullptr;
    // A failed allocation leaves `digest` null. It becomes the 0 that `check` treats as failure,
    // so callers need no test of their own.
    TRY(check(digest ? init(digest.get(), &key_context, EVP_sha256(), nullptr, key.get()) : 0));
    return key_context;
}

/// Fails for any key but an RSA key.
Result<> select_padding(EVP_PKEY_CTX* key_context) {
    return check(EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING));
}

Result<> feed(const openssl::DigestContext& digest, const Vmf& document) {
    const auto payload = TRY(signed_payload(document));
    return check(EVP_DigestUpdate(digest.get(), payload.data(), payload.size()));
}

Result<VmfAuth> make_auth(const Vmf& document, const openssl::PKey& key,
                          const Certificates& certificates) {
    const openssl::DigestContext digest(EVP_MD_CTX_new());
    // The key context exists only after `start`. Nothing earlier in this function tests the key's
    // type, so this is the step that refuses an EC key.
    TRY(select_padding(TRY(start(digest, EVP_DigestSignInit, key))));
    TRY(feed(digest, document));
    const auto signature =
        TRY(openssl::sized_output(std::bind_front(EVP_DigestSignFinal, digest.get())));

    VmfAuth auth{.signature = base64::encode(signature)};
    // The order is kept, and it matters: verification takes the key of the first certificate, so
    // the signer's own has to lead.
    for (const auto& certificate : certificates) {
        auth.certificates.push_back(
            base64::encode(TRY(openssl::to_der(certificate.get(), i2d_X509))));
    }
    return auth;
}

Result<openssl::PKey> read_key_file(const Path& path) {
    const auto content = TRY(util::read_file(path));
    auto key = openssl::from_pem_or_der<openssl::PKey>(bytes_of(content), PEM_read_bio_PrivateKey,
                                                       d2i_AutoPrivateKey);
    // Replaces the parser's error with one that names the file. A failure to read the file is
    // passed on as it is.
    if (!key) return fail("Failed to parse file '{}' as private key", path);
    return key;
}

// Goes around single steps and not whole functions, so that errors of the other steps are returned
// without being printed.
template <class T>
Result<T> reported(Result<T> result) {
    if (result) return result;
    return console::report_invalid_data(result.error().message());
}

}  // namespace

Result<std::string> signed_payload(const Vmf& document) {
    const auto* root = document.as<json::Object>();
    if (root == nullptr) return fail(ErrorKind::InvalidData);
    // {"a":1,"meta":{}} is signed as {"a":1}, so changes under "meta" leave the signature valid.
    return json::compact_without(*root, "meta");
}

Result<> sign(Vmf& document, const openssl::PKey& key, const Certificates& certificates) {
    // The signature is complete before `set_auth` runs, and a failure returns before the document
    // is touched.
    return set_auth(document, TRY(reported(make_auth(document, key, certificates))));
}

Result<> sign_with_files(Vmf& document, const Path& key_file,
                         std::span<const std::string> cert_files) {
    const auto key = TRY(reported(read_key_file(key_file)));
    Certificates certificates;
    for (const auto& file : cert_files) {
        std::ranges::move(TRY(read_certificate_file(file)), std::back_inserter(certificates));
    }
    return sign(document, key, certificates);
}

// A missing or undecodable block is an error and not `false`.
Result<bool> verify_signature(const Vmf& document) {
    const auto auth = read_auth(document);
    if (!auth) return fail("Failed to read auth block");
    const auto signature = TRY(base64::decode(auth->signature), "Failed to decode signature");
    const auto signer = TRY(signer_of(*auth));
    const auto key = TRY(openssl::own<openssl::PKey>(X509_get_pubkey(signer.get())),
                         "Failed to extract certificate public key");

    const openssl::DigestContext digest(EVP_MD_CTX_new());
    auto* key_context =
        TRY(start(digest, EVP_DigestVerifyInit, key), "Failed to create signature verifier");
    TRY(select_padding(key_context), "Failed to configure signature verifier");
    TRY(feed(digest, document), "Failed to load verifier data");
    // The call returns 1 for a match, 0 for a mismatch and a negative number for other failures,
    // hence `verdict` in place of `check`, which would make a mismatch an error.
    return openssl::verdict(EVP_DigestVerifyFinal(digest.get(), signature.data(), signature.size()))
        .context("Failed to execute signature verifier");
}

}  // namespace velmora::vmf
