// --help and --version for every program. The programs' own arguments keep the meaning they
// always had: the two options count only as the sole argument, so that "sheetsim --help !" still
// reads a page file named "--help".
#pragma once

#include <cstdio>
#include <string_view>

#ifndef ZERIK_VERSION_STRING
#error "Link the target zerik_program_info: it defines ZERIK_VERSION_STRING"
#endif

namespace zerik {

// "NAME (zerik) VERSION", the line --version prints.
inline void PrintVersion(std::string_view program) {
    std::printf("%.*s (zerik) %s\n", static_cast<int>(program.size()), program.data(),
                ZERIK_VERSION_STRING);
    std::fflush(stdout);
}

// Answers --help or --version given as the only argument; true when it did, and the program
// then ends with status 0.
inline bool AnswerInfoOption(int argc, char** argv, std::string_view program,
                             std::string_view help) {
    if (argc != 2) return false;
    const std::string_view argument = argv[1];
    if (argument == "--version") {
        PrintVersion(program);
        return true;
    }
    if (argument == "--help") {
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fflush(stdout);
        return true;
    }
    return false;
}

}  // namespace zerik
