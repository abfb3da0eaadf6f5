// pakmeld-cli's entry point: runs the command line and ends with its exit status.

#include <iostream>

#include "cli/interrupt.h"
#include "cli/run.h"

int main(int argc, char** argv) {
    pakmeld::cli::cleanUpOnInterrupt();
    std::vector<std::string> args(argv + 1, argv + argc);
    const int code = pakmeld::cli::run(args, std::cout, std::cerr).status;
    pakmeld::cli::endBySignalIfInterrupted();
    return code;
}
