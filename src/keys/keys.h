// The keys that encrypt and decrypt manifests, and their two sources: key files and the key ring.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"
#include "util/keyring.h"
#include "util/path.h"

namespace velmora {

enum class KeyType { aes, rsa, ec };

/// Public or private: that depends only on what it is used for.
struct Key {
    std::string id;
    KeyType keyType{};
    Bytes payload;
};

namespace keys {

Result<KeyType> key_type_from_str(std::string_view text);

/// The ring "velmora-keys".
Result<keyring::Serial> get_keyring();

/// A "user" key described as "velmora:TYPE:ID".
Result<Key> read_keyring_key(keyring::Serial serial);

/// A JSON array of keys. A fault in it is reported on standard output; the error itself is then
/// "invalid data".
Result<std::vector<Key>> read_keys_file(const Path& path);

/// Every key there is to decrypt with: the ring's, then the file's. What cannot be read is reported
/// on standard output and left out.
std::vector<Key> load_keys(const std::optional<Path>& keys_file);

}  // namespace keys
}  // namespace velmora
