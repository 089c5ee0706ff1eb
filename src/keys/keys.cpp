#include "keys/keys.h"

#include "util/console.h"
#include "util/field_codec.h"

namespace velmora::keys {
namespace {

record::Read<Key> read_key(const json::Value& value) {
    const auto read_type = [](const json::Value& type) {
        return record::parsed(type, key_type_from_str);
    };
    Key key;
    TRY(record::read(value, {"Key"},
                     {record::required("id", key.id, record::text),
                      record::required("keyType", key.keyType, read_type),
                      record::required("payload", key.payload, field_codec::bytes_from_hex)}));
    return key;
}

/// Without the rings nested in it.
Result<std::vector<keyring::Serial>> keyring_entries() {
    auto entries = TRY(keyring::entries(TRY(get_keyring())));
    std::erase_if(entries, [](keyring::Serial serial) {
        const auto description = keyring::describe(serial);
        return description && description->type == "keyring";
    });
    return entries;
}

}  // namespace

Result<KeyType> key_type_from_str(std::string_view text) {
    if (text == "aes") return KeyType::aes;
    if (text == "rsa") return KeyType::rsa;
    if (text == "ec") return KeyType::ec;
    return fail("Matching variant not found");
}

Result<keyring::Serial> get_keyring() { return keyring::find_ring("velmora-keys"); }

Result<Key> read_keyring_key(keyring::Serial serial) {
    const auto [type, description] = TRY(keyring::describe(serial));
    TRY(util::require_utf8(description, "Key description"));
    if (type != "user") return fail("Invalid key type: {}", type);

    const auto parts = util::split(description, ":");
    if (parts.size() != 3 || parts[0] != "velmora") {
        return fail("Invalid key description: {}", description);
    }
    const auto key_type = key_type_from_str(parts[1]);
    if (!key_type) return fail("Invalid key type in description: {}", parts[1]);

    auto payload = TRY(keyring::payload(serial));
    return Key{std::string(parts[2]), *key_type, std::move(payload)};
}

Result<std::vector<Key>> read_keys_file(const Path& path) {
    auto keys = record::from_json(TRY(json::read_document(path)), record::list_of(read_key));
    if (keys) return keys;
    console::out("JSON Parse Error: {}", keys.error().message());
    return fail(ErrorKind::InvalidData);
}

std::vector<Key> load_keys(const std::optional<Path>& keys_file) {
    std::vector<Key> keys;
    for (const auto serial : keyring_entries().value_or(std::vector<keyring::Serial>())) {
        if (auto key = read_keyring_key(serial)) {
            keys.push_back(*std::move(key));
        } else {
            console::out("Failed to import key: {}", key.error().message());
        }
    }
    if (!keys_file) return keys;

    if (auto from_file = read_keys_file(*keys_file)) {
        std::ranges::move(*from_file, std::back_inserter(keys));
    } else {
        console::out("Could not parse keys from file: {}", from_file.error().message());
    }
    return keys;
}

}  // namespace velmora::keys
