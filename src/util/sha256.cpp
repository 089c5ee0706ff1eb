/*
 * Wraps an OpenSSL digest context so that `update` needs no error handling: the steps share
 * `sound_`, and `finish` reports what went wrong.
 */
#include "util/sha256.h"

#include "util/openssl.h"

namespace velmora {

Result<Hash> Sha256::of(ByteView bytes) {
    Sha256 digest;
    digest.update(bytes);
    return digest.finish();
}

Sha256::Sha256()
    : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      sound_(context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1) {}

void Sha256::update(ByteView bytes) {
    // Once `sound_` is false the library is no longer called, which also keeps a null context out
    // of it.
    sound_ = sound_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

Result<Hash> Sha256::finish() {
    if (!sound_) return fail(openssl::last_error());
    Hash hash{};
    TRY(openssl::check(EVP_DigestFinal_ex(context_.get(), hash.data(), nullptr)));
    return hash;
}

}  // namespace velmora
