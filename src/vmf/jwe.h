// The JWE envelope (RFC 7516) in its JSON serialization, with A256GCM for the content.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "vmf/key_wrap.h"

namespace velmora::jwe {

/// In the general syntax, under a fresh content key that is wrapped once for each recipient.
Result<std::string> seal(std::string_view content, std::span<const KeyWrapper> recipients);

class Envelope {
public:
    /// The general or the flattened syntax.
    static Result<Envelope> parse(std::string_view text);

    /// Tries every recipient entry for the key's algorithm, since nothing reliable tells whose
    /// entry is whose. Gives no byte of content that has not been authenticated.
    Result<std::string> open(const KeyWrapper& key) const;

private:
    struct Recipient {
        json::Object header;
        Bytes encrypted_key;
    };

    Result<std::string> open_entry(const Recipient& entry, const KeyWrapper& key) const;

    /// The protected and the unprotected header in one.
    json::Object shared_header_;
    std::vector<Recipient> recipients_;
    std::string authenticated_data_;
    Bytes iv_;
    Bytes ciphertext_;
    Bytes tag_;
};

}  // namespace velmora::jwe
