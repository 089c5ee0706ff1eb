/*
 * Builds errors from fixed texts and errno numbers: the text starts the chain, and a number is
 * also kept, for `is` and `by_name` to use.
 */
#include "util/error.h"

#include <cstring>

namespace velmora {
namespace {

const char* text_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "entity not found";
        case ErrorKind::AlreadyExists: return "entity already exists";
        case ErrorKind::InvalidData: return "invalid data";
        case ErrorKind::InvalidInput: return "invalid input parameter";
    }
    std::unreachable();
}

std::string text_of(std::errc code) { return std::make_error_code(code).message(); }

}  // namespace

Error::Error(ErrorKind kind) : Error(std::string(text_of(kind))) {}

Error::Error(std::errc code)
    : chain_{fmt::format("{} (os error {})", text_of(code), std::to_underlying(code))},
      code_(code) {}

// The new error starts a fresh chain, without the context gathered so far, and carries no code, so
// `is` no longer matches the old errno.
Error Error::by_name() const {
    const char* name = ::strerrorname_np(std::to_underlying(code_));
    return Error(fmt::format("{}: {}", name != nullptr ? name : "UnknownErrno", text_of(code_)));
}

}  // namespace velmora
