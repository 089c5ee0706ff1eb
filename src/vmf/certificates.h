// Certificates: from files for signing, from a signature block, and their chain of trust.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "util/openssl.h"
#include "vmf/document.h"

namespace velmora::vmf {

using Certificates = std::vector<openssl::Certificate>;

/// A DER sequence of certificates, in its own order: nearest the trust anchor first.
Result<Certificates> decode_pki_path(ByteView der);

/// The first certificate of a PEM file, the one of a DER file, or all of a PkiPath, signer first.
Result<Certificates> read_certificate_file(const Path& path);

/// The first certificate of a signature block.
Result<openssl::Certificate> signer_of(const VmfAuth& auth);

/// Whether the signer's chain reaches any certificate in OpenSSL's hashed directories. It need not
/// be a root, and dates are not checked: a device may have no idea what time it is.
Result<bool> verify_trust_chain(const Vmf& document, std::span<const std::string> trust_dirs);

}  // namespace velmora::vmf
