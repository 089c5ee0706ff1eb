// The JWE envelope (RFC 7516) in its JSON serialization, with A256GCM for the content.
#pragma once

#include <map>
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

    Envelope(Envelope&&) = default;
    Envelope& operator=(Envelope&&) = default;
    /// Its entries point into its own index.
    Envelope(const Envelope&) = delete;
    Envelope& operator=(const Envelope&) = delete;

    /// Tries the recipient entries of the key's kind, those whose "kid" is the key's id first: a
    /// "kid" is only a hint, which another writer may leave out or give otherwise. Each entry that
    /// it tries is a use. Gives no byte of content that has not been authenticated.
    ///
    /// The first entry that gives the key a content key decides: every entry of a file that was
    /// written for its recipients wraps the one content key, so that where the content does not
    /// open under it, or does not inflate, the file was made so, and no other entry or key is to
    /// spend on it the authenticating and inflating of the whole content again. That fails with
    /// `std::errc::bad_message`, and content that inflates past `json::max_document_size` with
    /// `std::errc::file_too_large`.
    Result<std::string> open(const KeyWrapper& key) const;

private:
    Envelope() = default;

    /// One recipient entry that a key of its kind could open, read once for the document, so that
    /// a key that tries it spends nothing on the shared header, however large that is.
    struct Recipient {
        /// Its own "kid", or where it has none the shared one, if that is a string: the key of
        /// its place in `OfKind::named`, which the entries that share it share, however long.
        const std::string* kid = nullptr;
        /// For "ECDH-ES+A256KW".
        std::optional<Agreement> agreement;
        Bytes encrypted_key;
    };

    /// The entries of one kind of key in document order, and where those that name each id stand
    /// among them. A key looks up its own and goes through no other, so that an entry costs the
    /// document, and not each key, the reading of it.
    struct OfKind {
        std::vector<Recipient> entries;
        std::map<std::string, std::vector<std::size_t>, std::less<>> named;
    };

    Result<std::string> open_content(ByteView content_key) const;

    bool inflates_ = false;
    std::map<std::string, OfKind, std::less<>> kinds_;
    std::string authenticated_data_;
    Bytes iv_;
    Bytes ciphertext_;
    Bytes tag_;
};

}  // namespace velmora::jwe
