/*
 * Parameterized tests pin down the two file-name helpers from tool_support. Each NameCase pairs an
 * input path with the exact string expected. One suite checks ResultFileName and the other checks
 * PictureFileName, and each runs once per listed case.
 */
#include "tool_support.h"

#include <gtest/gtest.h>

namespace zerik::tools {
namespace {

struct NameCase {
    const char* input;
    const char* expected;
};

// gtest prints a case with this function, so a failure names it by its input path alone.
void PrintTo(const NameCase& tc, std::ostream* os) {
    *os << tc.input;
}

class ResultName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ResultName, FirstCharacterOfTheFileNameBecomesJ) {
    EXPECT_EQ(ResultFileName(GetParam().input), GetParam().expected);
}

// The cases show that only the file name's first character is replaced, even when it is a digit
// that repeats ("000.prt" gives "j00.prt"), and that folder names are left whole. They also show
// that an over-long name is cut to 31 characters, dropping its extension with it, while a
// 32-character folder stays intact.
INSTANTIATE_TEST_SUITE_P(ToolSupport, ResultName,
                         ::testing::Values(NameCase{"01.prt", "j1.prt"},
                                           NameCase{"000.prt", "j00.prt"},
                                           NameCase{"pages/01.prt", "pages/j1.prt"},
                                           NameCase{"./7", "./j"},
                                           NameCase{"0123456789012345678901234567890123.prt",
                                                    "j123456789012345678901234567890"},
                                           NameCase{"a_folder_with_a_name_of_32_chars/01.prt",
                                                    "a_folder_with_a_name_of_32_chars/j1.prt"},
                                           NameCase{"pages/0123456789012345678901234567890123",
                                                    "pages/j123456789012345678901234567890"}));

class PictureName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PictureName, ThreeCharactersAfterTheFileNamesFirstDotBecomeBmp) {
    EXPECT_EQ(PictureFileName(GetParam().input), GetParam().expected);
}

// Only a dot inside the file name counts: in "a.b/j1" the folder's dot is skipped and ".bmp" is
// appended. Text after the replaced three characters, such as ".old", is kept.
INSTANTIATE_TEST_SUITE_P(ToolSupport, PictureName,
                         ::testing::Values(NameCase{"j1.prt", "j1.bmp"},
                                           NameCase{"j1.prt.old", "j1.bmp.old"},
                                           NameCase{"j1", "j1.bmp"},
                                           NameCase{"./j1.prt", "./j1.bmp"},
                                           NameCase{"../pages/j00.prt", "../pages/j00.bmp"},
                                           NameCase{"a.b/j1", "a.b/j1.bmp"}));

}  // namespace
}  // namespace zerik::tools
