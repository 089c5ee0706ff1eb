/*
 * Encrypts or decrypts a stream with AES-128-XTS, and converts the JSON record that carries the
 * key. A CryptInfo, generated or read from such a record, configures one XtsCipher per stream.
 * cipher_stream passes it the blocks in order, and each is changed in place before it is written.
 * The cipher counts sectors across blocks, so none may be skipped or repeated.
 */
#include "image/transform/xts.h"

#include "util/field_codec.h"
#include "util/openssl.h"

namespace velmora {
namespace {

// Indexed by the value of CryptAlg, so the order must match the enum. CryptInfo::read also relies
// on "aes-xts" being first.
constexpr std::string_view alg_names[] = {"aes-xts", "aes-xts-plain64"};

// XTS takes two keys of equal length: 2 x 16 bytes for AES-128.
constexpr std::size_t key_size = 32;
using Tweak = std::array<std::uint8_t, 16>;

constexpr std::size_t unit_size(CryptAlg alg) { return alg == CryptAlg::AesXts ? 131072 : 512; }

// Or a unit would be split between two blocks of the stream.
static_assert(Source::block_size % unit_size(CryptAlg::AesXts) == 0);
static_assert(Source::block_size % unit_size(CryptAlg::AesXtsPlain64) == 0);

class XtsCipher {
public:
    // An IV counts only for AesXts. For AesXtsPlain64 it is ignored, even in its length, since
    // each sector sets its own tweak.
    static Result<XtsCipher> create(const CryptInfo& info, crypt::Direction direction) {
        const bool has_tweak = info.alg == CryptAlg::AesXts && info.iv;
        if (info.key.size() != key_size) return fail("The key must be {} bytes long", key_size);
        if (has_tweak && info.iv->size() != sizeof(Tweak)) {
            return fail("The IV must be {} bytes long", sizeof(Tweak));
        }
        const Tweak zeros{};
        auto context = TRY(openssl::own<openssl::CipherContext>(EVP_CIPHER_CTX_new()));
        // OpenSSL gets bare pointers and reads as many bytes as the cipher needs, so both lengths
        // must have been checked by now.
        TRY(openssl::check(EVP_CipherInit_ex(context.get(), EVP_aes_128_xts(), nullptr,
                                             info.key.data(),
                                             has_tweak ? info.iv->data() : zeros.data(),
                                             direction == crypt::Direction::Encrypt ? 1 : 0)));
        return XtsCipher(std::move(context), info.alg);
    }

    /// In place. Each update is one whole data unit; the key schedule is kept between them.
    Result<> apply(ByteSpan block) {
        while (!block.empty()) {
            // The last unit may be short: with 512-byte units, 1300 bytes are cut into 512, 512
            // and 276. Only the end of the stream may be cut like this, as a short unit elsewhere
            // would shift all that follow.
            const ByteSpan unit = block.first(std::min(unit_size(alg_), block.size()));
            if (alg_ == CryptAlg::AesXtsPlain64) TRY(start_next_sector());
            int written = 0;
            TRY(openssl::check(EVP_CipherUpdate(context_.get(), unit.data(), &written, unit.data(),
                                                openssl::int_size(unit))));
            block = block.subspan(unit.size());
        }
        return {};
    }

private:
    XtsCipher(openssl::CipherContext context, CryptAlg alg)
        : context_(std::move(context)), alg_(alg) {}

    Result<> start_next_sector() {
        Tweak tweak{};
        // Little-endian, independent of the host: sector 258 gives the bytes 2, 1 and then zeros.
        // The upper eight bytes of the tweak stay zero.
        for (std::size_t i = 0; i < sizeof sector_; ++i) {
            tweak[i] = static_cast<std::uint8_t>(sector_ >> (8 * i));
        }
        ++sector_;
        // With -1 and null for cipher and key, OpenSSL replaces the tweak and keeps everything
        // else.
        constexpr int same_direction = -1;
        return openssl::check(EVP_CipherInit_ex(context_.get(), nullptr, nullptr, nullptr,
                                                tweak.data(), same_direction));
    }

    openssl::CipherContext context_;
    CryptAlg alg_;
    // The number of the next sector, counted from the start of the stream. A cipher therefore
    // serves one stream, from its beginning.
    std::uint64_t sector_ = 0;
};

}  // namespace

Result<CryptInfo> CryptInfo::generate(CryptAlg alg, std::uint64_t len) {
    auto key = TRY(openssl::random_bytes(key_size));
    return CryptInfo{.alg = alg, .key = std::move(key), .len = len};
}

Result<CryptInfo> CryptInfo::read(std::string_view info, CryptAlg own) {
    const bool dmcrypt = own == CryptAlg::AesXtsPlain64;
    const auto read_alg = [&](const json::Value& value) {
        return record::variant_index(value, std::span(alg_names).first(dmcrypt ? 2 : 1));
    };
    const auto read_info = [&](const json::Value& value) -> record::Read<CryptInfo> {
        // The transform decides the layout. The name in the record is only checked.
        CryptInfo result{.alg = own};
        // Needed as a place for the result, then dropped: a dmcrypt record that names "aes-xts"
        // gives 0 here, yet alg stays AesXtsPlain64.
        std::size_t named_alg = 0;
        TRY(record::read(value, {dmcrypt ? "DmCryptInfo" : "CryptInfo"},
                         {record::required("alg", named_alg, read_alg),
                          record::required("key", result.key, field_codec::bytes_from_hex),
                          record::optional("iv", result.iv, field_codec::bytes_from_hex),
                          record::required("len", result.len, field_codec::u64_from_string)}));
        return result;
    };
    return record::from_json(info, read_info).context("Failed to parse transform configuration");
}

std::string CryptInfo::to_text() const {
    return json::compact(json::Object{{"alg", std::string(alg_names[std::to_underlying(alg)])},
                                      {"key", field_codec::bytes_to_hex(key)},
                                      {"len", field_codec::u64_to_string(len)}});
}

Result<> crypt::cipher_stream(const CryptInfo& info, Direction direction, Source& source,
                              Sink& destination) {
    auto cipher = TRY(XtsCipher::create(info, direction));
    auto streamed = source.for_each_block([&](ByteSpan block) -> Result<> {
        TRY(cipher.apply(block));
        return destination.write(block);
    });
    // Errors of the cipher or the destination go back as they are; only a failed read is given the
    // source's path.
    if (!source.read_failed()) return streamed;
    return std::move(streamed).context("Failed while reading from file '{}'", source.path());
}

Result<> crypt::decrypt_file(const CryptInfo& info, const Path& source, const Path& destination) {
    auto input = TRY(Source::open(source));
    return util::write_stream(destination, [&](Sink& output) {
        return cipher_stream(info, Direction::Decrypt, input, output);
    });
}

void crypt::hide_key(json::Object& info) {
    for (const auto* key : {"key", "iv"}) {
        if (json::Value* secret = info.find(key)) *secret = "<secret>";
    }
}

}  // namespace velmora
