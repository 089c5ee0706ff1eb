// Standard output and standard error. Every line is written at once, so the two keep their order
// among themselves and with what happens on the disk.
#pragma once

#include <string_view>

#include "util/error.h"

namespace velmora::console {

/// Call first. Makes a closed pipe or a file size limit an error rather than a fatal signal, and
/// keeps a standard stream that was closed from being reopened as one of our files.
void start();

/// A failure is kept for `finish`: output must not be able to stop a change halfway.
void write_out(std::string_view bytes);
void write_err(std::string_view bytes);

/// Closes standard output. Fails if any of it was lost.
Result<> finish();

/// One line to standard output.
template <class... Args>
void out(fmt::format_string<Args...> format, Args&&... args) {
    write_out(fmt::format(format, std::forward<Args>(args)...) + '\n');
}

/// One line to standard error.
template <class... Args>
void err(fmt::format_string<Args...> format, Args&&... args) {
    write_err(fmt::format(format, std::forward<Args>(args)...) + '\n');
}

/// Puts the reason on standard error, for a failure whose error is only "invalid data".
inline std::unexpected<Error> report_invalid_data(std::string_view reason) {
    err("{}", reason);
    return fail(ErrorKind::InvalidData);
}

}  // namespace velmora::console
