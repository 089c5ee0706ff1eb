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

constexpr std::string_view content_algorithm = "A256GCM";
constexpr std::size_t iv_size = 12;
constexpr std::size_t tag_size = 16;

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

/// A header parameter that is read once: `value` is null where it is absent, and `read` null where
/// it could not be read.
template <class T>
struct Parameter {
    const json::Value* value = nullptr;
    std::shared_ptr<const T> read;

    [[nodiscard]] bool usable() const { return value == nullptr || read != nullptr; }
};

template <class T, class Read>
Parameter<T> read_parameter(const json::Value* value, Read read) {
    if (value == nullptr || value->is_null()) return {};
    auto result = read(*value);
    if (!result) return {.value = value};
    return {.value = value, .read = std::make_shared<const T>(*std::move(result))};
}

Result<Jwk> read_epk(const json::Value& value) {
    if (value.as<json::Object>() == nullptr) return fail("The ephemeral key is no object");
    return read_jwk(value);
}

Result<Bytes> read_party(const json::Value& value) {
    auto info = TRY(read_bytes(value));
    if (info.size() > max_party_info_size) return fail("The party information is too long");
    return info;
}

/// The members that are read in place, as the recipients and their headers are: a document of many
/// entries is held once, as its tree.
template <class T>
record::Read<const T*> in_place(const json::Value& value) {
    if (const auto* read = value.as<T>()) return read;
    return record::invalid_type(value, std::same_as<T, json::Array> ? "a sequence" : "a map");
}

/// The protected and the unprotected header in one, looked up by name in place and with the
/// parameters of key agreement read once, so that each entry costs what it holds itself.
class SharedHeader {
public:
    /// Both must outlive it.
    static Result<SharedHeader> of(const json::Object& protected_header,
                                   const json::Object& unprotected) {
        SharedHeader header;
        for (const json::Object* part : {&protected_header, &unprotected}) {
            for (const auto& member : part->members()) {
                if (!header.index_.emplace(member.key, &member.value).second) {
                    return fail("A parameter stands in two headers");
                }
            }
        }
        header.epk_ = read_parameter<Jwk>(header.find("epk"), read_epk);
        header.apu_ = read_parameter<Bytes>(header.find("apu"), read_party);
        header.apv_ = read_parameter<Bytes>(header.find("apv"), read_party);
        header.alone_ = header.resolved_algorithm({});
        return header;
    }

    [[nodiscard]] const json::Value* find(std::string_view key) const {
        const auto found = index_.find(key);
        return found != index_.end() ? found->second : nullptr;
    }

    /// The algorithm of the entry whose own header this is, if a key may use it at all.
    [[nodiscard]] std::optional<std::string> algorithm(const json::Object& own) const {
        return own.members().empty() ? alone_ : resolved_algorithm(own);
    }

    [[nodiscard]] std::optional<Agreement> agreement(const json::Object& own) const {
        const auto own_or_shared = [&]<class T>(const Parameter<T>& shared, std::string_view key,
                                                auto read) {
            const json::Value* value = own.find(key);
            return value != nullptr ? read_parameter<T>(value, read) : shared;
        };
        const auto epk = own_or_shared(epk_, "epk", read_epk);
        const auto apu = own_or_shared(apu_, "apu", read_party);
        const auto apv = own_or_shared(apv_, "apv", read_party);
        if (epk.read == nullptr || !apu.usable() || !apv.usable()) return std::nullopt;
        return Agreement{.epk = epk.read, .apu = apu.read, .apv = apv.read};
    }

private:
    [[nodiscard]] std::optional<std::string> resolved_algorithm(const json::Object& own) const {
        // A member of both makes the whole header invalid.
        for (const auto& member : own.members()) {
            if (index_.contains(member.key)) return std::nullopt;
        }
        const auto text = [&](std::string_view key) -> const std::string* {
            const json::Value* value = parameter(own, key);
            return value != nullptr ? value->as<std::string>() : nullptr;
        };
        const json::Value* zip = parameter(own, "zip");
        const bool deflated = zip != nullptr && !zip->is_null();
        // "crit" lists extensions that a reader must understand, and we have none.
        if (text("alg") == nullptr || text("enc") == nullptr || *text("enc") != content_algorithm ||
            (deflated && (text("zip") == nullptr || *text("zip") != "DEF")) ||
            parameter(own, "crit") != nullptr) {
            return std::nullopt;
        }
        return *text("alg");
    }

    [[nodiscard]] const json::Value* parameter(const json::Object& own,
                                               std::string_view key) const {
        const json::Value* value = own.find(key);
        return value != nullptr ? value : find(key);
    }

    std::map<std::string_view, const json::Value*, std::less<>> index_;
    Parameter<Jwk> epk_;
    Parameter<Bytes> apu_;
    Parameter<Bytes> apv_;
    /// Of an entry without a header of its own, which many may share.
    std::optional<std::string> alone_;
};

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
    const auto header =
        encode(bytes_of(json::compact(json::Object{{"enc", std::string(content_algorithm)}})));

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
    static const json::Object no_header;
    struct Entry {
        const json::Object* header = &no_header;
        Bytes encrypted_key;
    };
    constexpr record::Shape shape{"Jwe", record::ArrayForm::Refused};
    const auto read_entry = [&](const json::Value& value) -> record::Read<Entry> {
        Entry entry;
        TRY(record::read(value, shape,
                         {defaulted("header", entry.header, in_place<json::Object>),
                          defaulted("encrypted_key", entry.encrypted_key, read_bytes)}));
        return entry;
    };

    const auto root = TRY(json::parse(text));
    Envelope envelope;
    std::optional<std::string> protected_text;
    std::optional<std::string> aad;
    const json::Object* unprotected = &no_header;
    const json::Array* listed = nullptr;
    TRY(record::read(
        root, shape,
        {record::optional("protected", protected_text, record::text),
         defaulted("unprotected", unprotected, in_place<json::Object>),
         defaulted("recipients", listed, in_place<json::Array>),
         record::optional("aad", aad, record::text), required("iv", envelope.iv_, read_bytes),
         required("ciphertext", envelope.ciphertext_, read_bytes),
         required("tag", envelope.tag_, read_bytes)}));
    // The flattened syntax is an entry itself.
    std::span<const json::Value> entries;
    if (listed != nullptr) entries = *listed;
    if (root.find("recipients") == nullptr) entries = std::span(&root, 1);

    // It changes the content that comes out, so it counts only where the tag covers it.
    const auto zip_outside = [] {
        return fail("Compression is asked for outside the protected header");
    };
    if (unprotected->find("zip") != nullptr) return zip_outside();
    json::Object protected_header;
    if (protected_text) {
        const auto decoded = TRY(decode(*protected_text));
        const auto moved = [](json::Value&& value) -> record::Read<json::Object> {
            if (auto* members = value.as<json::Object>()) return std::move(*members);
            return record::invalid_type(value, "a map");
        };
        protected_header = TRY(record::from_json(text_of(decoded), moved));
    }
    envelope.authenticated_data_ = protected_text.value_or("") + (aad ? '.' + *aad : "");

    const auto header = TRY(SharedHeader::of(protected_header, *unprotected));
    const json::Value* zip = header.find("zip");
    envelope.inflates_ = zip != nullptr && !zip->is_null();
    const std::string* shared_kid = nullptr;
    if (const json::Value* kid = header.find("kid")) shared_kid = kid->as<std::string>();
    // Where the shared id stands in the index of each kind, looked up once: it may be as long as
    // the document, and each entry without an id of its own takes it.
    using Named = decltype(OfKind::named)::value_type;
    std::map<const OfKind*, Named*> shared_in;
    const auto named = [&](OfKind& of_kind, const std::string& kid) -> Named& {
        const bool shared = &kid == shared_kid;
        if (shared) {
            if (const auto found = shared_in.find(&of_kind); found != shared_in.end()) {
                return *found->second;
            }
        }
        Named& place = *of_kind.named.try_emplace(kid).first;
        if (shared) shared_in.emplace(&of_kind, &place);
        return place;
    };
    // Only what some key could open is kept, and indexed once for every key.
    for (const json::Value& value : entries) {
        // Every algorithm that we take wraps the content key, so an entry without one is for no
        // key, and its header changes nothing.
        const auto* members = value.as<json::Object>();
        if (members != nullptr && members->find("encrypted_key") == nullptr) continue;
        auto [own, encrypted_key] = TRY(read_entry(value));
        if (own->find("zip") != nullptr) return zip_outside();
        const auto algorithm = header.algorithm(*own);
        if (!algorithm) continue;
        // An entry has an id of its own only where the shared header has none.
        const json::Value* own_kid = own->find("kid");
        const std::string* kid = own_kid != nullptr ? own_kid->as<std::string>() : shared_kid;
        Recipient recipient;
        if (*algorithm == ecdh_algorithm) recipient.agreement = header.agreement(*own);
        const Agreement* agreement = recipient.agreement ? &*recipient.agreement : nullptr;
        const auto kind = kind_of_entry(*algorithm, agreement, encrypted_key);
        if (!kind) continue;
        recipient.encrypted_key = std::move(encrypted_key);
        OfKind& of_kind = envelope.kinds_[*kind];
        if (kid != nullptr) {
            auto& [name, places] = named(of_kind, *kid);
            recipient.kid = &name;
            places.push_back(of_kind.entries.size());
        }
        of_kind.entries.push_back(std::move(recipient));
    }
    return envelope;
}

Result<std::string> Envelope::open(const KeyWrapper& key) const {
    const auto of_kind = kinds_.find(key.kind());
    if (of_kind == kinds_.end()) return fail("No recipient entry opens with this key");
    const auto& [entries, named] = of_kind->second;
    const auto naming = named.find(key.id());
    const std::string* own_id = naming != named.end() ? &naming->first : nullptr;

    std::size_t uses = 0;
    const auto opens = [&](const Recipient& entry) -> std::optional<Result<std::string>> {
        ++uses;
        const Agreement* agreement = entry.agreement ? &*entry.agreement : nullptr;
        auto content_key = key.unwrap(agreement, entry.encrypted_key);
        if (!content_key) return std::nullopt;
        return open_content(*content_key);
    };
    // Those that name the key, then the others, each in document order. Where as many name the key
    // as it may use, it has used them all before it comes to the others, so that no more than that
    // are ever passed over.
    if (naming != named.end()) {
        for (const std::size_t index : naming->second) {
            if (uses == max_key_uses) break;
            if (auto content = opens(entries[index])) return *std::move(content);
        }
    }
    for (const Recipient& entry : entries) {
        if (uses == max_key_uses) break;
        if (own_id != nullptr && entry.kid == own_id) continue;
        if (auto content = opens(entry)) return *std::move(content);
    }
    return fail("No recipient entry opens with this key");
}

Result<std::string> Envelope::open_content(ByteView content_key) const {
    const auto decided = [] { return fail(std::errc::bad_message); };
    Bytes data = ciphertext_;
    Bytes tag = tag_;
    if (!aes_gcm(Direction::Open, content_key, iv_, authenticated_data_, data, tag)) {
        return decided();
    }
    if (!inflates_) return std::string(text_of(data));
    auto content = inflated(data);
    if (!content && !content.error().is(std::errc::file_too_large)) return decided();
    return content;
}

}  // namespace velmora::jwe
