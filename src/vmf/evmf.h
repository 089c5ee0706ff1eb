// EVMF files: the text of a VMF, encrypted for a list of recipients.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "util/error.h"
#include "util/path.h"

namespace velmora::vmf {

/// The text of an EVMF file that holds `content` exactly as it is.
Result<std::string> encrypt_text(std::string_view content, std::span<const Key> recipients);

/// The same from file to file, unless the input is an EVMF file already. The output is replaced
/// whole or not at all, unless it can only be written in place.
Result<> encrypt_evmf(const Path& input, const Path& output, std::span<const Key> recipients);

/// Refuses an EVMF file: it is decrypted once when it is loaded, so a second layer would make a
/// manifest that never loads.
Result<> check_unencrypted(const Path& file);

/// Tries the keys in order. Why they failed is not told, to an attacker or to anyone; but where
/// none opens the file, the first key that could not be tried at all, such as an RSA key that is
/// too short, is the cause, with its reason. That depends on the key alone.
Result<std::string> decrypt_evmf(const Path& path, std::span<const Key> keys);

/// "m.vmf" gives "m.evmf".
inline Path encrypted_name(Path path) { return path.replace_extension("evmf"); }

}  // namespace velmora::vmf
