// --help and --version on every program, and only as the sole argument: with anything after
// them they are ordinary arguments again (a page file named "--help", say).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace zerik::tools::testing {
namespace {

struct Program {
    const char* name;
    const char* path;
};

void PrintTo(const Program& program, std::ostream* out) {
    *out << program.name;
}

const Program kPrograms[] = {
    {"sheetsim", SHEETSIM_PATH},   {"marksim", MARKSIM_PATH},       {"barsim", BARSIM_PATH},
    {"prtview", PRTVIEW_PATH},     {"mapgen", MAPGEN_PATH},         {"dspmon", DSPMON_PATH},
    {"zerik_sim", ZERIK_SIM_PATH}, {"zerik_read", ZERIK_READ_PATH}, {"zerik_usbd", ZERIK_USBD_PATH},
};

class ProgramInfo : public ::testing::TestWithParam<Program> {};

TEST_P(ProgramInfo, VersionNamesTheProgramAndTheVersion) {
    ScratchDir dir;
    const ToolResult result = RunTool(GetParam().path, {"--version"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.output, std::string(GetParam().name) + " (zerik) " ZERIK_VERSION_STRING "\n");
}

TEST_P(ProgramInfo, HelpShowsTheUsage) {
    ScratchDir dir;
    const ToolResult result = RunTool(GetParam().path, {"--help"}, dir);
    EXPECT_EQ(result.exit_status, 0);
    const std::string name = GetParam().name;
    EXPECT_NE(result.output.find("sage: " + name), std::string::npos) << result.output;
    // The two options leave no files behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, ProgramInfo, ::testing::ValuesIn(kPrograms),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

struct NotSole {
    const char* path;
    std::vector<std::string> args;
    const char* output;  // what the program does with these arguments as they always were
};

TEST(ProgramInfo, WithMoreArgumentsTheOptionsAreFileNames) {
    const NotSole cases[] = {
        {SHEETSIM_PATH, {"--help", "!"}, "\n\tc5502.par not found!\n"},
        {MARKSIM_PATH, {"--version", "x"}, "--version not found!\n"},
        {BARSIM_PATH, {"--help", "x"}, "--help not found!\n"},
        {PRTVIEW_PATH, {"--version", "2"}, "--version not found!\n"},
        {MAPGEN_PATH, {"--help", "x"}, "1.41 not found!\n"},
    };
    for (const NotSole& c : cases) {
        ScratchDir dir;
        const ToolResult result = RunTool(c.path, c.args, dir);
        EXPECT_EQ(result.exit_status, 0) << c.path;
        EXPECT_EQ(result.output, c.output) << c.path;
    }
}

}  // namespace
}  // namespace zerik::tools::testing
