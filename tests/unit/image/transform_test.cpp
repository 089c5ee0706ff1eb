/*
 * Encodes a file with one transform, decodes it with the information that the build recorded, and
 * compares the bytes. The fixture ties the steps together through fixed file names: encode() turns
 * "plain" into "encoded", which decode() turns into "decoded", so encode() or a write of "encoded"
 * has to come first. Further tests cover unusable information, a source that delivers short reads,
 * and the removal of secrets.
 */
#include "image/transform/transform.h"

#include <thread>

#include "image/build.h"
#include "image/transform/xts.h"
#include "support.h"

namespace velmora {
namespace {

using testing::StartsWith;

class Transforms : public InTempDir {
protected:
    /// Gives the info text; the result is in the file "encoded".
    std::string encode(const std::string& type) {
        ImageSpec spec{.src_path = write("plain", plain_),
                       .transforms = {type},
                       .output_name = {.file_name = "encoded"}};
        // The specification names a single transform, so the front one is the one just applied.
        return must(image::build(spec)).record.vitals.transforms.front().info_text();
    }

    static Result<> decode(std::string_view type, std::string_view info) {
        // The registry's answer is used without a check, so the type must be one that it knows.
        return transform::registry(type)->decode(info, "encoded", "decoded");
    }

    // Two full blocks and a shorter one, so that the step from block to block and the short end
    // are both covered.
    const std::string plain_ = std::string(2 * Source::block_size + 512, 'p');
};

TEST_F(Transforms, DecodingUndoesEncoding) {
    for (const char* type : {"crypt", "dmcrypt"}) {
        const auto info = encode(type);
        ASSERT_EQ(failure_of(decode(type, info)), "");
        // Compared inside EXPECT_TRUE, so that a failure does not print the whole contents.
        EXPECT_TRUE(read("decoded") == plain_);

        // Only crypt has a use for an IV.
        const auto with_iv = R"({"iv":")" + std::string(32, '1') + "\"," + info.substr(1);
        // Decoding with the wrong IV still succeeds, as XTS does not authenticate its data; only
        // the bytes tell. So crypt must give something other than the plain text, and dmcrypt the
        // same as before.
        ASSERT_EQ(failure_of(decode(type, with_iv)), "");
        EXPECT_EQ(read("decoded") == plain_, std::string_view(type) == "dmcrypt");
    }
}

TEST_F(Transforms, UnusableInfoIsAnError) {
    write("encoded", std::string(512, 'x'));
    // 64 hexadecimal digits make 32 bytes, the length the key must have, so that in the case using
    // it the one-byte IV is at fault.
    const auto key = std::string(32, '1') + std::string(32, '2');
    const std::string unparsed = "Failed to parse transform configuration <- ";
    const struct {
        const char* type;
        std::string info;
        std::string message;
    } cases[] = {
        {"crypt", R"({"alg":"aes-xts-plain64"})",
         unparsed + "unknown variant `aes-xts-plain64`, expected `aes-xts` at"},
        {"dmcrypt", R"({"alg":"x"})",
         unparsed + "unknown variant `x`, expected `aes-xts` or `aes-xts-plain64` at"},
        {"dmcrypt", R"(["aes-xts",""])",
         unparsed + "invalid length 2, expected struct DmCryptInfo with 4 elements"},
        {"dmcrypt", R"(["aes-xts","00",null,"1"])", "The key must be 32 bytes long"},
        {"crypt", R"(["aes-xts",")" + key + R"(","00","1"])",
         "Failed to decrypt file 'encoded' <- The IV must be"},
        {"dmverity", "{}", "missing field `hash`"},
        {"dmverity", R"(["","","0","0"])", "dmverity decode Unsupported"},
    };
    // The last case reads without an error and fails only because dmverity has no decoding.
    for (const auto& c : cases) {
        EXPECT_THAT(failure_of(decode(c.type, c.info)), StartsWith(c.message));
    }
}

TEST_F(Transforms, ShortReadsDoNotMoveTheUnits) {
    // The build leaves "encoded" as the result to match, and its information supplies the same key
    // for the second run.
    const auto info = must(CryptInfo::read(encode("crypt"), CryptAlg::AesXts));
    auto ends = must(File::pipe());
    // No read from a pipe is longer than its buffer, which is half a unit.
    const std::jthread feeder([this, pipe = std::move(ends.second)]() mutable {
        // The text is larger than the pipe's buffer, so this write blocks until the source reads;
        // on the test's own thread it would never return.
        EXPECT_TRUE(pipe.write(bytes_of(plain_)));
        // The source sees the end of its input only once the write end is closed.
        EXPECT_TRUE(pipe.close());
    });
    Source source(std::move(ends.first), "pipe");
    EXPECT_TRUE(util::write_stream("piped", [&](Sink& sink) {
        return crypt::cipher_stream(info, crypt::Direction::Encrypt, source, sink);
    }));
    EXPECT_TRUE(read("piped") == read("encoded"));
}

TEST(Secrets, AreReplacedInPlaceAndOnlyByTheTransformsThatHaveThem) {
    const std::string info = R"({"iv":5,"len":"1","key":"00"})";
    const auto stripped = [&](const char* type) {
        // Takes a copy of a fresh parse, so what one transform removes cannot show up in the next
        // check.
        auto object = *parsed(info).as<json::Object>();
        transform::registry(type)->remove_secrets(object);
        return json::compact(object);
    };
    for (const char* type : {"crypt", "dmcrypt"}) {
        // The IV is replaced although it is a number here, and the members keep their order.
        EXPECT_EQ(stripped(type), R"({"iv":"<secret>","len":"1","key":"<secret>"})");
    }
    EXPECT_EQ(stripped("dmverity"), info);
}

}  // namespace
}  // namespace velmora
