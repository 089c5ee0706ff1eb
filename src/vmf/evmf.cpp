#include "vmf/evmf.h"

#include <optional>

#include "util/durable.h"
#include "util/path.h"
#include "util/text.h"
#include "vmf/jwe.h"

namespace velmora::vmf {
namespace {

Result<std::vector<jwe::KeyWrapper>> encrypters_for(std::span<const Key> recipients) {
    std::vector<jwe::KeyWrapper> encrypters;
    for (const Key& key : recipients) {
        encrypters.push_back(TRY(jwe::KeyWrapper::for_encryption(key),
                                 "Failed to build encrypter for key {}", key.id));
    }
    TRY(jwe::check_recipients(encrypters));
    return encrypters;
}

}  // namespace

Result<std::string> encrypt_text(std::string_view content, std::span<const Key> recipients) {
    auto sealed = TRY(jwe::seal(content, TRY(encrypters_for(recipients))));
    if (sealed.size() > json::max_document_size) {
        return fail("The EVMF file would be larger than the {} MiB that a reader takes",
                    json::max_document_size >> 20U);
    }
    return sealed;
}

Result<> check_unencrypted(const Path& file) {
    if (util::has_extension(file, "evmf")) return fail("'{}' is already encrypted", file);
    return {};
}

Result<> encrypt_evmf(const Path& input, const Path& output, std::span<const Key> recipients) {
    TRY(check_unencrypted(input));
    // Anything larger could only give a file larger still, so it is not read whole.
    const auto content = TRY(json::read_document(input));
    return util::replace_file(output, TRY(encrypt_text(content, recipients)),
                              {.may_write_in_place = true});
}

Result<std::string> decrypt_evmf(const Path& path, std::span<const Key> keys) {
    const auto envelope = jwe::Envelope::parse(TRY(json::read_text_document(path)));
    if (!envelope) return fail("Failed to decrypt EVMF");
    // Why a key opens no entry is not told, but why one cannot be tried at all depends on the key
    // alone, and may well be why nothing opens: an RSA key that is too short, say.
    std::optional<Error> unusable;
    for (const Key& key : keys) {
        auto decrypter = jwe::KeyWrapper::for_decryption(key).context(
            "Failed to build decrypter for key {}", key.id);
        if (!decrypter) {
            if (!unusable) unusable = std::move(decrypter).error();
            continue;
        }
        auto content = envelope->open(*decrypter);
        // Content that a key opened is the file's, and no other key opens other content.
        if (content) {
            if (util::check_stream_text(*content)) return content;
            break;
        }
        if (content.error().is(std::errc::file_too_large)) return fail(json::too_large(path));
        if (content.error().is(std::errc::bad_message)) break;
    }
    if (unusable) return fail(std::move(*unusable).context("Failed to decrypt EVMF"));
    return fail("Failed to decrypt EVMF");
}

}  // namespace velmora::vmf
