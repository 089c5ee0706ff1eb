// The JWE envelope (RFC 7516) in its JSON serialization, with A256GCM for the content.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "vmf/key_wrap.h"

namespace velmora::jwe {

/// Refuses no recipients at all, and more recipients of one kind of key than a reader would try a
/// key on, since whatever id a reader gives its key, some of them could not open the result.
Result<> check_recipients(std::span<const KeyWrapper> recipients);

/// In the general syntax, under a fresh content key that is wrapped once for each recipient, if
/// `check_recipients` passes them.
Result<std::string> seal(std::string_view content, std::span<const KeyWrapper> recipients);

class Envelope {
public:
    /// The general or the flattened syntax.
    static Result<Envelope> parse(std::string_view text);

    /// How many times one key is used on one document, at most. Whoever may place a file can fill
    /// it with entries, and each would cost a private-key operation. Widely used readers take no
    /// more than 100 recipients, and `seal` writes no more of one kind of key.
    static constexpr std::size_t max_key_uses = 100;

    /// Tries the recipient entries for the key's algorithm, those whose "kid" is the key's id
    /// first: a "kid" is only a hint, which another writer may leave out or give otherwise. Gives
    /// no byte of content that has not been authenticated, and fails with
    /// `std::errc::file_too_large` for content that inflates past `json::max_document_size`.
    Result<std::string> open(const KeyWrapper& key) const;

private:
    /// One recipient entry, with its header read once for the document, so that a key that tries
    /// it spends nothing on the shared header, however large that is.
    struct Recipient {
        /// Empty if no key can use the entry: its "alg" is no string, a parameter stands in two
        /// headers, or it names another content algorithm, a compression other than "DEF" or a
        /// "crit".
        std::string algorithm;
        /// Its own "kid", if it is a string; else whether the shared one counts.
        std::optional<std::string> kid;
        bool shared_kid = false;
        /// For "ECDH-ES+A256KW", if its parameters could be read.
        std::optional<Agreement> agreement;
        Bytes encrypted_key;
    };

    [[nodiscard]] bool names(const Recipient& entry, const KeyWrapper& key) const;
    Result<std::string> open_entry(const Recipient& entry, const KeyWrapper& key,
                                   std::size_t& uses) const;

    /// The shared "kid", if it is a string.
    std::optional<std::string> shared_kid_;
    bool inflates_ = false;
    std::vector<Recipient> recipients_;
    std::string authenticated_data_;
    Bytes iv_;
    Bytes ciphertext_;
    Bytes tag_;
};

}  // namespace velmora::jwe
