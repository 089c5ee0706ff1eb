/*
 * Turns OpenSSL's return codes and its per-thread error queue into results, draining the queue on
 * failure so that old entries are not blamed on a later call.
 */
#include "util/openssl.h"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace velmora::openssl {

Error last_error() {
    std::string line;
    while (const unsigned long code = ERR_get_error()) {
        char entry[256];
        ERR_error_string_n(code, entry, sizeof entry);
        line += line.empty() ? "" : ", ";
        line += entry;
    }
    return Error(line.empty() ? "OpenSSL error" : line);
}

Result<> check(long answer) {
    if (answer <= 0) return fail(last_error());
    return {};
}

Result<bool> verdict(int answer) {
    if (answer < 0) return fail(last_error());
    // A plain no, such as a signature that does not match, can still queue entries; left there,
    // they would turn up in the next unrelated error.
    ERR_clear_error();
    return answer > 0;
}

Result<PKeyContext> context_for(const PKey& key) {
    return own<PKeyContext>(EVP_PKEY_CTX_new(key.get(), nullptr));
}

Result<Bytes> random_bytes(std::size_t count) {
    Bytes bytes(count);
    TRY(check(RAND_bytes(bytes.data(), int_size(bytes))));
    return bytes;
}

}  // namespace velmora::openssl
