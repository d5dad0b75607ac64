#pragma once

namespace kestrin {

// The program from its entry to the end of the process; returns the exit code.
int run(int argc, char** argv);

}  // namespace kestrin
