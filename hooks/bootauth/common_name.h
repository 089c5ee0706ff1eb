// The common name of a certificate's subject.
#pragma once

#include <optional>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace velmora::bootauth {

/// The first RDN that reads "CN=..." in the notation of RFC 4514, without those three characters.
/// So it keeps its escapes, and whatever else its RDN holds follows after a "+". Fails unless `der`
/// is one certificate and nothing more.
Result<std::optional<std::string>> subject_common_name(ByteView der);

}  // namespace velmora::bootauth
