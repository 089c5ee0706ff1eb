// Owning handles for OpenSSL's objects, and its error queue as an Error.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "util/bytes.h"
#include "util/error.h"

namespace velmora::openssl {

template <auto Free>
struct Deleter {
    void operator()(auto* object) const { Free(object); }
};

template <class T, auto Free>
using Handle = std::unique_ptr<T, Deleter<Free>>;

using Certificate = Handle<X509, X509_free>;
using CipherContext = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using DigestContext = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using PKey = Handle<EVP_PKEY, EVP_PKEY_free>;
using PKeyContext = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

/// Empties the error queue into one line.
Error last_error();

/// For the calls that answer a positive number on success.
Result<> check(long answer);

/// For the calls that answer 1 for yes, 0 for no, and a negative number if they could not tell.
Result<bool> verdict(int answer);

/// Many calls take a size as an int. Ours are bounded by the size of a document or of a block.
inline int int_size(ByteView bytes) { return static_cast<int>(bytes.size()); }

/// For the calls that answer a new object, or null on failure.
template <class Owner>
Result<Owner> own(typename Owner::pointer object) {
    if (object == nullptr) return fail(last_error());
    return Owner(object);
}

/// Decodes the object at the front of `der` with one of the d2i functions, and moves `der` past it.
template <class Owner, class Decode>
Result<Owner> take_der(ByteView& der, Decode d2i) {
    const std::uint8_t* next = der.data();
    auto object = TRY(own<Owner>(d2i(nullptr, &next, std::ssize(der))));
    der = der.subspan(static_cast<std::size_t>(next - der.data()));
    return object;
}

/// The same where what follows the object does not matter.
template <class Owner, class Decode>
Result<Owner> from_der(ByteView der, Decode d2i) {
    return take_der<Owner>(der, d2i);
}

/// The first such object of a PEM text, or failing that, the content as DER.
template <class Owner, class ReadPem, class Decode>
Result<Owner> from_pem_or_der(ByteView content, ReadPem read_pem, Decode d2i) {
    using Bio = Handle<BIO, BIO_free>;
    const auto text = TRY(own<Bio>(BIO_new_mem_buf(content.data(), int_size(content))));
    auto object = own<Owner>(read_pem(text.get(), nullptr, nullptr, nullptr));
    return object ? std::move(object) : from_der<Owner>(content, d2i);
}

/// Encodes an object with one of the i2d functions.
template <class T, class Encode>
Result<Bytes> to_der(const T* object, Encode i2d) {
    const int size = i2d(object, nullptr);
    TRY(check(size));
    Bytes der(static_cast<std::size_t>(size));
    std::uint8_t* next = der.data();
    TRY(check(i2d(object, &next)));
    return der;
}

/// Runs one of the calls that are made twice: without a buffer for the size, then for the bytes.
template <class Call>
Result<Bytes> sized_output(Call call) {
    std::size_t size = 0;
    TRY(check(call(nullptr, &size)));
    Bytes output(size);
    TRY(check(call(output.data(), &size)));
    output.resize(size);
    return output;
}

Result<PKeyContext> context_for(const PKey& key);

/// Fit for keys.
Result<Bytes> random_bytes(std::size_t count);

}  // namespace velmora::openssl
