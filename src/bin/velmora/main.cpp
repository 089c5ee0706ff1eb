// velmora: one command per run. Exit status 0 for success, 1 for a failure, 2 for a bad command
// line.

#include <exception>

#include "command_line.h"
#include "commands.h"
#include "util/console.h"
#include "util/text.h"

namespace velmora {
namespace {

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

Command root_command() {
    // clang-format off
    return {
        .name = "velmora",
        .about = "Velmora CLI Tool",
        .version = VELMORA_VERSION,
        .args = {
            option("imagefsdir", "DIR",
                "Override the location of the ImageFS").or_from_env("VELMORA_IMAGEFS_DIR")
                .everywhere(),
            flag("verbose", "Enables verbose output").only_as('v').everywhere(),
        },
        .commands = {
            cmd_imagefs::build(),
            cmd_vif::build(),
            cmd_vmf::build(),
        },
        .run = [](const Args& /*args*/) -> Result<> { return fail("No command specified"); },
    };
    // clang-format on
}

// Turns a result into the exit status. An error with an empty message still gives status 1, but
// prints nothing.
int report_error(const Result<>& result) {
    if (result) return exit_success;
    if (result.error().message().empty()) return exit_failure;

    auto report = "Error: " + result.error().message();
    const auto causes = result.error().causes();
    if (!causes.empty()) report += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        // A single cause is indented by four spaces. Several are numbered from 0 in a prefix of
        // seven characters, such as "    0: ", and the further lines of a cause get as many
        // spaces, so its text stays in one column.
        auto prefix = causes.size() == 1 ? "    " : fmt::format("{:5}: ", i);
        for (const auto line : util::split(causes[i], "\n")) {
            report += fmt::format("\n{}{}", prefix, line);
            prefix.assign(prefix.size(), ' ');
        }
    }
    console::err("{}", report);
    return exit_failure;
}

int run(std::span<const std::string_view> words) {
    const Command root = root_command();
    const auto parsed = parse_command_line(root, words);
    if (!parsed) {
        console::err("{}", parsed.error().message());
        return exit_usage;
    }
    if (const auto* invocation = std::get_if<Invocation>(&*parsed)) {
        const auto result = invocation->run(invocation->args);
        // A failed command ends here with its own error, so the result of finish() counts only
        // where the command succeeded.
        if (!result) return report_error(result);
    } else {
        console::out("{}", std::get<Information>(*parsed).text);
    }
    // An error from finish() turns an otherwise successful run into status 1.
    return report_error(console::finish());
}

}  // namespace
}  // namespace velmora

// The handler writes its message piece by piece, since joining the pieces into one string could
// need memory again.
int main(int argc, char** argv) try {
    velmora::console::start();
    // The program name is skipped, but argc may be 0, and then the range must be empty instead of
    // starting past its end. The temporary vector lives until run returns, so the span over it
    // stays valid.
    return velmora::run(std::vector<std::string_view>(argv + (argc > 0 ? 1 : 0), argv + argc));
} catch (const std::exception& error) {
    // In practice, memory has run out. Catching it unwinds the stack, so the guards do their work.
    for (const char* piece : {"Error: ", error.what(), "\n"}) velmora::console::write_err(piece);
    return velmora::exit_failure;
}
