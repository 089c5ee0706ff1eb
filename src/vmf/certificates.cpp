/*
 * Turns certificate bytes and Base64 texts into OpenSSL objects, and checks whether a signer's
 * chain ends at a trusted certificate. Files and PkiPath data become lists for the caller. For a
 * check, the signature block's first certificate is the one judged, all of them serve as untrusted
 * links, and the trust store comes from the given directories. Handles own each OpenSSL object, so
 * an early return frees what was built.
 */
#include "vmf/certificates.h"

#include <openssl/pem.h>

#include <algorithm>

#include "util/base64.h"

namespace velmora::vmf {
namespace {

using openssl::Certificate;
using openssl::check;

// Each frees the elements along with the stack, in the one-argument form that Handle takes.
void free_elements(ASN1_SEQUENCE_ANY* sequence) { sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free); }
void free_certificates(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }

using Sequence = openssl::Handle<ASN1_SEQUENCE_ANY, free_elements>;
using Stack = openssl::Handle<STACK_OF(X509), free_certificates>;
using TrustStore = openssl::Handle<X509_STORE, X509_STORE_free>;
using Verification = openssl::Handle<X509_STORE_CTX, X509_STORE_CTX_free>;

Result<Certificate> decode_certificate(std::string_view text) {
    const auto der = TRY(base64::decode(text), "Failed to decode certificate");
    return openssl::from_der<Certificate>(der, d2i_X509)
        .context("Failed to decode certificate as X509");
}

Result<Stack> stack_of(const VmfAuth& auth) {
    auto stack = TRY(openssl::own<Stack>(sk_X509_new_null()), "Failed to build X509 stack");
    for (const auto& text : auth.certificates) {
        const auto certificate = TRY(decode_certificate(text));
        // The stack takes its own reference, since the handle drops its one at the end of each
        // turn.
        TRY(check(X509_add_cert(stack.get(), certificate.get(), X509_ADD_FLAG_UP_REF)),
            "Failed to add certificate to stack");
    }
    return stack;
}

Result<TrustStore> trust_store_of(std::span<const std::string> dirs) {
    auto store =
        TRY(openssl::own<TrustStore>(X509_STORE_new()), "Failed to build X509 trust store");
    // The store owns the lookup, so it is not freed here. No default directories are added: with
    // an empty list nothing is trusted.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr) {
        return fail(openssl::last_error().context("Failed to configure trust store"));
    }
    for (const auto& dir : dirs) {
        TRY(check(X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM)),
            "Failed to add trustdir");
    }
    TRY(check(X509_STORE_set_flags(store.get(),
                                   X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME)),
        "Failed to configure trust flags");
    return store;
}

}  // namespace

Result<Certificates> decode_pki_path(ByteView der) {
    const auto sequence = openssl::from_der<Sequence>(der, d2i_ASN1_SEQUENCE_ANY);
    if (!sequence) return fail("Failed to decode data as PkiPath: {}", sequence.error().message());

    Certificates certificates;
    // Each element is split off as a generic ASN.1 value, then encoded again so that the X509
    // parser can read it. One bad element fails the whole list.
    for (int i = 0; i < sk_ASN1_TYPE_num(sequence->get()); ++i) {
        const auto element =
            TRY(openssl::to_der(sk_ASN1_TYPE_value(sequence->get(), i), i2d_ASN1_TYPE));
        auto certificate = openssl::from_der<Certificate>(element, d2i_X509);
        if (!certificate) return fail("Failed to decode certificate from PkiPath");
        certificates.push_back(*std::move(certificate));
    }
    return certificates;
}

Result<Certificates> read_certificate_file(const Path& path) {
    const auto content = TRY(util::read_file(path));
    auto single =
        openssl::from_pem_or_der<Certificate>(bytes_of(content), PEM_read_bio_X509, d2i_X509);
    if (single) {
        Certificates certificates;
        certificates.push_back(*std::move(single));
        return certificates;
    }
    // Tried only after a single certificate could not be read.
    auto chain = decode_pki_path(bytes_of(content));
    if (!chain) return fail("Failed to parse file '{}' as certificate(s)", path);
    // A PkiPath runs from anchor to signer, but callers get the signer first: root, intermediate,
    // signer becomes signer, intermediate, root.
    std::ranges::reverse(*chain);
    return chain;
}

Result<Certificate> signer_of(const VmfAuth& auth) {
    if (auth.certificates.empty()) return fail("The auth block holds no certificate");
    return decode_certificate(auth.certificates.front());
}

Result<bool> verify_trust_chain(const Vmf& document, std::span<const std::string> trust_dirs) {
    const auto auth = read_auth(document);
    if (!auth) return fail("Failed to read auth block");
    const auto signer = TRY(signer_of(*auth));
    const auto untrusted = TRY(stack_of(*auth));
    const auto store = TRY(trust_store_of(trust_dirs));

    // Declared last so that it is freed first: it borrows the store, the signer and the stack.
    const auto run =
        TRY(openssl::own<Verification>(X509_STORE_CTX_new()), "Failed to create X509 context");
    const bool ready =
        X509_STORE_CTX_init(run.get(), store.get(), signer.get(), untrusted.get()) == 1;
    // A failed init is passed on as -1, which, like a negative result of X509_verify_cert, means
    // an error, while 0 means a chain that does not verify.
    return openssl::verdict(ready ? X509_verify_cert(run.get()) : -1)
        .context("Failed to run certificate verification");
}

}  // namespace velmora::vmf
