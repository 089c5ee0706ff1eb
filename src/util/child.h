// Running another program, without a shell, and collecting what it writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "util/file.h"

namespace velmora {

struct ChildOutput {
    /// It exited, and with status 0.
    bool succeeded = false;
    std::string out;
    std::string err;
};

class Child {
public:
    /// Looks `argv[0]` up in the search path and runs it to its end, with empty standard input.
    static Result<ChildOutput> run(std::vector<std::string> argv);

private:
    static Result<pid_t> spawn(std::vector<std::string>& argv, const File& out, const File& err);
    static Result<ChildOutput> drain(File out, File err);
};

}  // namespace velmora
