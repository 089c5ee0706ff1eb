#include "vmf/jwe.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <map>

#include "util/file.h"
#include "util/record.h"
#include "vmf/jwe_fields.h"

namespace velmora::jwe {
namespace {

using openssl::check;
using openssl::int_size;
using record::defaulted;
using record::required;

constexpr auto content_algorithm = "A256GCM";
constexpr std::size_t iv_size = 12;
constexpr std::size_t tag_size = 16;
/// The shared header is gone through once for each recipient, before anything is authenticated.
constexpr std::size_t max_repeated_header_size = std::size_t{16} << 20U;

enum class Direction { Open, Seal };

/// Works on `data` in place. Sealing fills in the tag; opening checks it.
Result<> aes_gcm(Direction direction, ByteView key, ByteView iv, std::string_view aad,
                 ByteSpan data, ByteSpan tag) {
    // OpenSSL would take a shortened tag, which is that much easier to forge.
    if (key.size() != content_key_size || iv.size() != iv_size || tag.size() != tag_size) {
        return fail("The content key, IV or tag has the wrong length");
    }
    const bool sealing = direction == Direction::Seal;
    const auto owner = TRY(openssl::own<openssl::CipherContext>(EVP_CIPHER_CTX_new()));
    EVP_CIPHER_CTX* cipher = owner.get();
    int written = 0;
    TRY(check(EVP_CipherInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key.data(), iv.data(),
                                sealing ? 1 : 0)));
    TRY(check(EVP_CipherUpdate(cipher, nullptr, &written, bytes_of(aad).data(),
                               int_size(bytes_of(aad)))));
    if (!data.empty()) {
        TRY(check(EVP_CipherUpdate(cipher, data.data(), &written, data.data(), int_size(data))));
    }
    if (!sealing) {
        TRY(check(EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_SET_TAG, tag_size, tag.data())));
    }
    std::array<std::uint8_t, EVP_MAX_BLOCK_LENGTH> nothing{};
    TRY(check(EVP_CipherFinal_ex(cipher, nothing.data(), &written)));
    if (sealing) {
        TRY(check(EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_AEAD_GET_TAG, tag_size, tag.data())));
    }
    return {};
}

/// Raw DEFLATE, up to the size of the largest document. A few hundred kilobytes can hold gigabytes,
/// so it stops as soon as the content grows past that.
Result<std::string> inflated(ByteView compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail("Failed to start decompressing");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
    stream.next_in = compressed.data();
    stream.avail_in = static_cast<uInt>(compressed.size());

    std::string content;
    int status = Z_OK;
    while (status == Z_OK && content.size() <= json::max_document_size) {
        std::array<std::uint8_t, 16384> buffer;
        stream.next_out = buffer.data();
        stream.avail_out = buffer.size();
        status = inflate(&stream, Z_NO_FLUSH);
        content += text_of(std::span(buffer).first(buffer.size() - stream.avail_out));
    }
    if (content.size() > json::max_document_size) return fail(std::errc::file_too_large);
    if (status != Z_STREAM_END) return fail("Failed to decompress the content");
    return content;
}

Result<json::Object> merged(const json::Object& first, const json::Object& second) {
    auto members = first.members();
    members.insert(members.end(), second.members().begin(), second.members().end());
    const std::size_t total = members.size();
    json::Object both(std::move(members));
    if (both.members().size() != total) return fail("A parameter stands in two headers");
    return both;
}

}  // namespace

Result<> check_recipients(std::span<const KeyWrapper> recipients) {
    if (recipients.empty()) {
        return fail("Invalid JWE format: A size of recipients must be 1 or more: 0");
    }
    std::map<std::string, std::size_t> of_kind;
    for (const KeyWrapper& recipient : recipients) ++of_kind[recipient.kind()];
    for (const auto& [kind, count] : of_kind) {
        if (count > Envelope::max_key_uses) {
            return fail(
                "{} recipients have {} keys, but a reader tries a key on at most {} entries", count,
                kind, Envelope::max_key_uses);
        }
    }
    return {};
}

Result<std::string> seal(std::string_view content, std::span<const KeyWrapper> recipients) {
    TRY(check_recipients(recipients));
    const auto key = TRY(openssl::random_bytes(content_key_size));
    const auto iv = TRY(openssl::random_bytes(iv_size));
    const auto header = encode(bytes_of(json::compact(json::Object{{"enc", content_algorithm}})));

    Bytes data(content.begin(), content.end());
    Bytes tag(tag_size);
    TRY(aes_gcm(Direction::Seal, key, iv, header, data, tag));

    json::Array entries;
    for (const KeyWrapper& recipient : recipients) {
        const auto wrapped = TRY(recipient.wrap(key));
        entries.emplace_back(json::Object{{"header", wrapped.header},
                                          {"encrypted_key", encode(wrapped.encrypted_key)}});
    }
    return json::compact(json::Object{{"protected", header},
                                      {"recipients", std::move(entries)},
                                      {"iv", encode(iv)},
                                      {"ciphertext", encode(data)},
                                      {"tag", encode(tag)}});
}

Result<Envelope> Envelope::parse(std::string_view text) {
    constexpr record::Shape shape{"Jwe", record::ArrayForm::Refused};
    const auto read_recipient = [&](const json::Value& value) -> record::Read<Recipient> {
        Recipient entry;
        TRY(record::read(value, shape,
                         {defaulted("header", entry.header, record::object),
                          defaulted("encrypted_key", entry.encrypted_key, read_bytes)}));
        return entry;
    };

    const auto root = TRY(json::parse(text));
    Envelope envelope;
    std::optional<std::string> protected_text;
    std::optional<std::string> aad;
    TRY(record::read(
        root, shape,
        {record::optional("protected", protected_text, record::text),
         defaulted("unprotected", envelope.shared_header_, record::object),
         defaulted("recipients", envelope.recipients_, record::list_of(read_recipient)),
         record::optional("aad", aad, record::text), required("iv", envelope.iv_, read_bytes),
         required("ciphertext", envelope.ciphertext_, read_bytes),
         required("tag", envelope.tag_, read_bytes)}));
    if (root.find("recipients") == nullptr) {
        envelope.recipients_.push_back(TRY(read_recipient(root)));
    }

    // It changes the content that comes out, so it counts only where the tag covers it.
    const auto sets_zip = [](const Recipient& entry) {
        return entry.header.find("zip") != nullptr;
    };
    if (envelope.shared_header_.find("zip") != nullptr ||
        std::ranges::any_of(envelope.recipients_, sets_zip)) {
        return fail("Compression is asked for outside the protected header");
    }
    if (protected_text) {
        const auto decoded = TRY(decode(*protected_text));
        const auto header = TRY(record::from_json(text_of(decoded), record::object));
        envelope.shared_header_ = TRY(merged(header, envelope.shared_header_));
    }
    const std::uint64_t shared_size = json::compact(envelope.shared_header_).size();
    if (shared_size * envelope.recipients_.size() > max_repeated_header_size) {
        return fail("The shared header is too large for so many recipients");
    }
    envelope.authenticated_data_ = protected_text.value_or("") + (aad ? '.' + *aad : "");
    return envelope;
}

Result<std::string> Envelope::open(const KeyWrapper& key) const {
    std::size_t uses = 0;
    // Those that name the key, then the others, each in document order.
    for (const bool named : {true, false}) {
        for (const Recipient& entry : recipients_) {
            if (uses == max_key_uses) break;
            if (names(entry, key) != named) continue;
            auto content = open_entry(entry, key, uses);
            // The content is authentic, and no other entry can make it smaller.
            if (content || content.error().is(std::errc::file_too_large)) return content;
        }
    }
    return fail("No recipient entry opens with this key");
}

bool Envelope::names(const Recipient& entry, const KeyWrapper& key) const {
    // One in both headers makes the entry unusable anyway, so either will do.
    const json::Value* kid = entry.header.find("kid");
    if (kid == nullptr) kid = shared_header_.find("kid");
    const auto* text = kid != nullptr ? kid->as<std::string>() : nullptr;
    return text != nullptr && *text == key.id();
}

Result<std::string> Envelope::open_entry(const Recipient& entry, const KeyWrapper& key,
                                         std::size_t& uses) const {
    const json::Value header = TRY(merged(shared_header_, entry.header));
    std::string alg;
    std::string enc;
    std::optional<std::string> zip;
    TRY(record::read(header, {"JweHeader"},
                     {required("alg", alg, record::text), required("enc", enc, record::text),
                      record::optional("zip", zip, record::text)}));
    // "crit" lists extensions that a reader must understand, and we have none.
    if (alg != key.algorithm() || enc != content_algorithm || zip.value_or("DEF") != "DEF" ||
        header.find("crit") != nullptr) {
        return fail("The entry is not for this kind of key, or uses an unknown algorithm");
    }

    const auto content_key = TRY(key.unwrap(header, entry.encrypted_key, uses));
    Bytes data = ciphertext_;
    Bytes tag = tag_;
    TRY(aes_gcm(Direction::Open, content_key, iv_, authenticated_data_, data, tag));
    if (zip) return inflated(data);
    return std::string(text_of(data));
}

}  // namespace velmora::jwe
