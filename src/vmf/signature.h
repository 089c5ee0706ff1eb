// Signing a VMF document and checking its signature: RSA PKCS #1 v1.5 over SHA-256.
#pragma once

#include <span>
#include <string>

#include "vmf/certificates.h"
#include "vmf/document.h"

namespace velmora::vmf {

/// The bytes that a signature covers: the document without its member "meta", as compact JSON.
Result<std::string> signed_payload(const Vmf& document);

/// Sets the signature block. On failure the document is unchanged, the reason is on standard error,
/// and the error itself is "invalid data".
Result<> sign(Vmf& document, const openssl::PKey& key, const Certificates& certificates);

/// The same with a PEM or DER key file. Faults of the certificate files are returned, not printed.
Result<> sign_with_files(Vmf& document, const Path& key_file,
                         std::span<const std::string> cert_files);

/// Whether the first certificate's key made the signature. Says nothing about trusting that key.
Result<bool> verify_signature(const Vmf& document);

}  // namespace velmora::vmf
