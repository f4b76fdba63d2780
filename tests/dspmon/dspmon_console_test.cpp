// dspmon end to end: the console runs against the zerik_sim program with a
// scripted input; the test checks what it prints and reads the simulated
// scanner's DSP memory back through the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "console_harness.h"

namespace dspmon::test {
namespace {

// Every run's output begins with this line, printed before any table file is looked at.
const std::string kOpen = "Open Device...\n";
// Without red.tbl, start-up prints only these two lines, loads nothing and goes straight to the
// command loop, whose prompt is the "-" that follows in each expectation.
const std::string kNoTables = kOpen + "red.tbl not found!\n";
const std::string kHelp = kHelpText;

// A recognisable word for every address.
uint16_t Pattern(uint32_t address) {
    // Keeps the low 16 bits of address times 0x9E37 plus 0xA5C3, so neighbouring addresses get
    // different words; address 0 gives 0xA5C3 and address 1 gives 0x143FA, kept as 0x43FA.
    return static_cast<uint16_t>((address * 0x9E37u + 0xA5C3u) & 0xFFFF);
}

// address + i is not reduced to 16 bits, so past FFFF the pattern goes on from 0x10000; each test
// writes and expects the same call's words, so both sides agree.
std::vector<uint16_t> PatternWords(uint16_t address, std::size_t count) {
    std::vector<uint16_t> words;
    for (std::size_t i = 0; i < count; ++i) words.push_back(Pattern(address + i));
    return words;
}

// ---- Start-up, command loop, d, e, f ------------------------------------

TEST_F(ConsoleTest, WithoutRedTblNothingIsWritten) {
    // Every test starts the simulator first: WriteWords and ReadWords go through it, and
    // ASSERT_NO_FATAL_FAILURE ends the test if it did not start.
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // Patterns in the table area and the position block area make any start-up write visible,
    // because both are read back after the console ends.
    WriteWords(0x6B00, PatternWords(0x6B00, 64));
    WriteWords(0x7FA0, PatternWords(0x7FA0, 96));
    const ConsoleRun run = RunConsole("q\n");
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    // One prompt and no other text: the console stops at q without printing anything for it.
    EXPECT_EQ(run.output, kNoTables + "-");
    EXPECT_EQ(ReadWords(0x6B00, 64), PatternWords(0x6B00, 64));
    EXPECT_EQ(ReadWords(0x7FA0, 96), PatternWords(0x7FA0, 96));
}

TEST_F(ConsoleTest, EndOfInputQuitsAndClosesTheDevice) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // No input at all must end the console just as q does, with exit code 0.
    const ConsoleRun run = RunConsole("");
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, kNoTables + "-");
    // The simulator's call log shows the device was closed even though no q was read.
    EXPECT_NE(Log().find("Zerik_CloseDevice\n"), std::string::npos);
}

TEST_F(ConsoleTest, DumpPagesMasksAndBlanks) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // Words 0x60 and 0x61 start the DSP's boot code: they are left as they are.
    WriteWords(0x0000, PatternWords(0x0000, 0x60));
    // Starts at 0x62 so that the boot words 0x60 and 0x61 keep whatever the simulator holds.
    WriteWords(0x0062, PatternWords(0x0062, 0x100 - 0x62));
    WriteWords(0x1000, PatternWords(0x1000, 0x80));
    // 0x80 words from 0x7FF0 reach 0x806F, so the dump at 7FFA has real words to show past 7FFF.
    WriteWords(0x7FF0, PatternWords(0x7FF0, 0x80));
    // Bare d pages on from 0; d 7ffa starts its lines at 7FF0 and blanks ten
    // words, and the bare d after it wraps to 007A; d 9000 is masked to 1000.
    const ConsoleRun run = RunConsole("d\nd 0\nd 7ffa\nd\nd 9000\nd 0:10\n");
    // Builds the expected text from what simulated memory really holds, so the boot words need not
    // be known; base is the first line's address and first the first word shown.
    auto dump = [this](uint16_t base, uint16_t first) {
        return FormatDump(0, base, first, ReadWords(base, kDumpWords));
    };
    EXPECT_EQ(run.output, kNoTables + "-" + dump(0x0080, 0x0080) + "-" + dump(0, 0) + "-" +
                              dump(0x7FF0, 0x7FFA) + "-" + dump(0x0070, 0x007A) + "-" +
                              dump(0x1000, 0x1000) + "-" + dump(0, 0) + "-");
    // The 36 spaces stand for four blank pairs of eight digits with their leading spaces (7FF0 to
    // 7FF7), the eight after the dash for the blank pair 7FF8 and 7FF9, so the first digits shown
    // are those of 7FFA.
    EXPECT_NE(run.output.find("\n7FF0:" + std::string(36, ' ') + "-" + std::string(8, ' ') + " " +
                              [] {
                                  // Two words as one group of eight lowercase hex digits, the way
                                  // the dump prints a pair.
                                  char words[16];
                                  std::snprintf(words, sizeof words, "%04x%04x",
                                                static_cast<unsigned>(Pattern(0x7FFA)),
                                                static_cast<unsigned>(Pattern(0x7FFB)));
                                  return std::string(words);
                              }()),
              std::string::npos)
        << run.output;
}

TEST_F(ConsoleTest, EnterWritesValuesAndRefusesBadArguments) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    WriteWords(0x100, PatternWords(0x100, 0x20));
    WriteWords(0x200, PatternWords(0x200, 0x20));
    WriteWords(0x400, PatternWords(0x400, 0x20));
    const std::string usage = kEnterUsage;
    // The first four lines are accepted: a colon clears the text before it, commas act as spaces
    // and uppercase digits are read; the other five each get the usage text.
    const ConsoleRun run = RunConsole(
        "e 100 1 2 3\n"
        "e 0:200 5\n"
        "e 210,a,B\n"
        "e 400 1 2 3 4 5 6 7 8 9 a b c d e f 10 11\n"
        "e 10000 5\n"
        "e 0x10\n"
        "e\n"
        "e 120 1 zz\n"
        "e 120 ; 7\n"
        "q\n");
    // Five prompts with nothing between them show that the four accepted lines print nothing; each
    // refused line prints the usage text before its prompt.
    EXPECT_EQ(run.output, kNoTables + "-----" + usage + "-" + usage + "-" + usage + "-" + usage +
                              "-" + usage + "-");
    std::vector<uint16_t> expected = PatternWords(0x100, 0x20);
    // The first line writes its three values to consecutive words from 0x100.
    expected[0] = 1;
    expected[1] = 2;
    expected[2] = 3;
    EXPECT_EQ(ReadWords(0x100, 0x20), expected);
    // After the colon only 200 is left, so 5 lands at 0x200; the comma line writes A and B to
    // 0x210 and 0x211.
    expected = PatternWords(0x200, 0x20);
    expected[0] = 5;
    expected[0x10] = 0xA;
    expected[0x11] = 0xB;
    EXPECT_EQ(ReadWords(0x200, 0x20), expected);
    expected = PatternWords(0x400, 0x20);
    // Of seventeen values only the first sixteen are written: 0x410 keeps its pattern word.
    for (uint16_t i = 0; i < 16; ++i) expected[i] = static_cast<uint16_t>(i + 1);
    EXPECT_EQ(ReadWords(0x400, 0x20), expected) << "at most sixteen values";
}

TEST_F(ConsoleTest, EnterInteractively) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    WriteWords(0x500, {0x1111, 0x2222, 0x3333, 0x4444});
    WriteWords(0xFFFF, {0xF00D});
    WriteWords(0x0000, {0x0BAD, 0x0C0C});
    // A number is written, a line without one writes the shown word back, an
    // empty line ends; the address wraps at FFFF; the end of input ends too.
    const ConsoleRun run = RunConsole("e 500\nabcd\nzz\n\ne ffff\n1\n2\n");
    // Each step prints the address and the word it holds in lowercase hex, then waits for a line;
    // the last line shown, 0001, is left when the input ends, followed by the prompt.
    EXPECT_EQ(run.output,
              kNoTables + "-0500: 1111 0501: 2222 0502: 3333 -ffff: f00d 0000: 0bad 0001: 0c0c -");
    // abcd replaced 0x500, zz wrote 0x2222 back, and the empty line at 0x502 wrote nothing, so
    // 0x503 is never reached.
    EXPECT_EQ(ReadWords(0x500, 4), (std::vector<uint16_t>{0xABCD, 0x2222, 0x3333, 0x4444}));
    EXPECT_EQ(ReadWords(0xFFFF, 1)[0], 1);
    // After FFFF the address wraps to 0000, where 2 was written; 0x0001 was shown but never given
    // a value.
    EXPECT_EQ(ReadWords(0x0000, 2), (std::vector<uint16_t>{2, 0x0C0C}));
}

TEST_F(ConsoleTest, FillAndItsUsage) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    WriteWords(0x600, PatternWords(0x600, 0x20));
    WriteWords(0xFFE0, PatternWords(0xFFE0, 0x20));
    const std::string usage = kFillUsage;
    // Start and end are both inclusive and F is taken like f; an end below the start, a missing
    // value and a value that is not a hex number each bring the usage text, and o alone prints
    // nothing.
    const ConsoleRun run = RunConsole(
        "f 600 60f 5a5a\n"
        "F 610 610 ffff\n"
        "f fff0 ffff 1234\n"
        "f 200 100 0\n"
        "f 1 2\n"
        "f 1 2 x\n"
        "f 1 2 ;\n"
        "o\n"
        "q\n");
    // The first three lines print nothing; the four refused lines each print usage; the final "--"
    // is the prompt after the last usage and the one after o.
    EXPECT_EQ(run.output,
              kNoTables + "----" + usage + "-" + usage + "-" + usage + "-" + usage + "--");
    std::vector<uint16_t> expected = PatternWords(0x600, 0x20);
    // 600 to 60F inclusive is sixteen words.
    for (int i = 0; i < 16; ++i) expected[i] = 0x5A5A;
    // A fill whose start equals its end writes that one word.
    expected[0x10] = 0xFFFF;
    EXPECT_EQ(ReadWords(0x600, 0x20), expected);
    expected = PatternWords(0xFFE0, 0x20);
    // Only the last sixteen words, FFF0 to FFFF, get the value; FFE0 to FFEF keep the pattern.
    for (int i = 16; i < 32; ++i) expected[i] = 0x1234;
    EXPECT_EQ(ReadWords(0xFFE0, 0x20), expected) << "the fill ends at FFFF";
}

TEST_F(ConsoleTest, FailedTransfersAreReported) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // The console runs as its own child here, not through RunConsole, so the simulator can be
    // changed while it waits at the prompt.
    Child console;
    ASSERT_NO_FATAL_FAILURE(StartConsole(console));
    // Waiting for the first prompt makes sure start-up is over before transfers stop being
    // answered.
    ASSERT_TRUE(WaitForText(root_ / "console.out", kNoTables + "-"));
    // From now on the scanner leaves every command unanswered: a read ends
    // the dump's reading at once, a write ends the list of values.
    ASSERT_NO_FATAL_FAILURE(SimControl("drop all", "drop all"));
    ASSERT_TRUE(console.Send("d 100\ne 100 1 2\nq\n"));
    // Closing the console's input makes it end once it has read the three lines, so Wait returns.
    console.CloseInput();
    int status = 0;
    ASSERT_TRUE(console.Wait(std::chrono::seconds(30), &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A refused read still prints the dump, with every word shown as zero; a refused write prints
    // its message once and writes no more values.
    EXPECT_EQ(ReadText(root_ / "console.out"),
              kNoTables + "-Read Data Failed!\n" +
                  FormatDump(0, 0x100, 0x100, std::vector<uint16_t>(kDumpWords, 0)) +
                  "-Write Data Failed!\n-");
}

TEST_F(ConsoleTest, HelpForOtherLinesAndNothingForEmptyOnes) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // Uppercase D and E, O, x and a 256-character line of o each print the help text; the two
    // empty lines print only prompts.
    const ConsoleRun run = RunConsole("D\nE 100 1\n\n\nO\nx\n" + std::string(256, 'o') + "\nq\n");
    EXPECT_EQ(run.output, kNoTables + "-" + kHelp + "-" + kHelp + "---" + kHelp + "-" + kHelp +
                              "-" + kHelp + "-");
}

// ---- w and n: tables, position and stop files ------------------------------

const std::string kTablesLoaded = "Normal.tbl para set ok !\n";
// Printed after posi.asc and stop.asc have both been read and their block written.
const std::string kPositionsLoaded = "posi.asc,stop.asc set ok !\n";

// A table file: 32 header bytes, then 1728 little-endian words from `seed`.
std::string TableFile(uint16_t seed) {
    // The header bytes are never sent, so their value only has to differ from the entries.
    std::string file(32, '\x5A');
    for (uint32_t i = 0; i < 1728; ++i) {
        // Each entry is 0x0103 above the last, kept to 16 bits, and stored low byte first; seed
        // 0x1234 gives the bytes 34 12, then 37 13.
        const auto word = static_cast<uint16_t>(seed + i * 0x0103u);
        file += static_cast<char>(word & 0xFF);
        file += static_cast<char>(word >> 8);
    }
    return file;
}

// Three columns, a bar line of four numbers and a last line of two offsets; comment lines start
// with #.
const char kPosi[] = "# columns\n3\n100\n200\n300\n# bar\n1 50 60 40\n5 -2\n";
const char kStop[] = "7\n8\n9\n";

// The position block of kPosi and kStop as the d command shows it.
std::vector<uint16_t> PositionBlock() {
    // Word 0 holds the column count and the columns start at word 1; the bar takes words 42 to 45
    // and the stop values start at word 48, with 46 and 47 left zero.
    std::vector<uint16_t> block(51, 0);
    block[0] = 3;
    // Each column has the first offset, 5, added: 100 becomes 105.
    block[1] = 105;
    block[2] = 205;
    block[3] = 305;
    block[42] = 1;
    // The bar's second number gets the first offset (50 + 5) and its third the second offset (60 -
    // 2); the first and last are stored as read.
    block[43] = 55;
    block[44] = 58;
    block[45] = 40;
    block[48] = 7;
    block[49] = 8;
    block[50] = 9;
    return block;
}

class LoadTest : public ConsoleTest {
  protected:
    // A null path leaves that file out, which the refused-file cases use to test a missing file.
    void WriteFiles(const char* posi = kPosi, const char* stop = kStop) {
        red_ = TableFile(0x1234);
        blue_ = TableFile(0x8001);
        WriteText(work_dir() / "red.tbl", red_);
        WriteText(work_dir() / "blue.tbl", blue_);
        if (posi != nullptr) WriteText(work_dir() / "posi.asc", posi);
        if (stop != nullptr) WriteText(work_dir() / "stop.asc", stop);
    }

    // Each DSP word holds its table entry's two bytes in file order on the wire.
    void ExpectTablesLoaded() {
        // 3456 words are red's 1728 entries from 0x6B00 followed by blue's, read without any
        // swapping.
        const std::vector<uint16_t> raw = ReadRaw(0x6B00, 3456);
        const std::string both = red_.substr(32) + blue_.substr(32);
        ASSERT_EQ(raw.size() * 2, both.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const auto first = static_cast<uint8_t>(both[2 * i]);
            const auto second = static_cast<uint8_t>(both[2 * i + 1]);
            // The raw DSP word has the file's first byte as its high byte, so 34 12 in red.tbl
            // arrives as 0x3412.
            ASSERT_EQ(raw[i], first << 8 | second) << "word " << i;
        }
        // The same words as d shows them: the file's little-endian entries.
        EXPECT_EQ(ReadWords(0x6B00, 1)[0], 0x1234);
        // Blue starts at 0x6B00 + 1728 = 0x71C0 and its last entry sits at 0x71C0 + 1727 = 0x787F.
        EXPECT_EQ(ReadWords(0x71C0, 1)[0], 0x8001);
        EXPECT_EQ(ReadWords(0x787F, 1)[0], static_cast<uint16_t>(0x8001 + 1727 * 0x0103));
    }

    // Kept so ExpectTablesLoaded can compare the DSP words with the bytes that were written.
    std::string red_;
    std::string blue_;
};

TEST_F(LoadTest, StartUpLoadsTablesAndPositionBlock) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // 0x7880 is the first word after blue's last entry, so a load that ran past the tables would
    // change it.
    WriteWords(0x7880, PatternWords(0x7880, 0x20));
    WriteWords(0x7FA0, PatternWords(0x7FA0, 96));
    WriteFiles();
    // W is taken like w: the whole load runs a second time and prints both messages again.
    const ConsoleRun run = RunConsole("W\n");
    EXPECT_EQ(run.output, kOpen + kTablesLoaded + kPositionsLoaded + "-" + kTablesLoaded +
                              kPositionsLoaded + "-");
    ExpectTablesLoaded();
    EXPECT_EQ(ReadWords(0x7880, 0x20), PatternWords(0x7880, 0x20));
    const std::vector<uint16_t> raw_block = ReadRaw(0x7FA0, 51);
    // The count 3 shows as 0x0300 when read without swapping.
    EXPECT_EQ(raw_block[0], 0x0300) << "the block travels byte-swapped like the tables";
    EXPECT_EQ(ReadWords(0x7FA0, 51), PositionBlock());
    // Only the 51 words of the block are written; the rest of the 96-word area keeps its pattern.
    EXPECT_EQ(ReadWords(0x7FA0 + 51, 96 - 51), PatternWords(0x7FA0 + 51, 96 - 51));
}

TEST_F(LoadTest, NReplacesThePositionsAndKeepsTheStopValues) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    WriteFiles();
    const ConsoleRun without = RunConsole("n\nq\n");
    EXPECT_EQ(without.output,
              kOpen + kTablesLoaded + kPositionsLoaded + "-posi1.asc not found!\n-");
    // A directory named posi1.asc is reported by name and the console keeps running and still
    // exits with 0.
    std::filesystem::create_directory(work_dir() / "posi1.asc");
    const ConsoleRun directory = RunConsole("n\nq\n");
    EXPECT_EQ(directory.output,
              kOpen + kTablesLoaded + kPositionsLoaded + "-posi1.asc is a directory!\n-");
    EXPECT_EQ(directory.exit_code, 0);
    std::filesystem::remove(work_dir() / "posi1.asc");

    // One column where posi.asc had three: the other two stay as w left them.
    WriteText(work_dir() / "posi1.asc", "#alternate\n1\n10\n2 20 30 40\n1 1\n");
    const ConsoleRun run = RunConsole("n\nq\n");
    EXPECT_EQ(run.output,
              kOpen + kTablesLoaded + kPositionsLoaded + "-2 21 31 40 posi1.asc set ok !\n-");
    std::vector<uint16_t> expected = PositionBlock();
    expected[0] = 1;
    // Only word 0 and column one change; words 2 and 3 stay 205 and 305 from start-up, and the
    // stop values at 48 to 50 stay too.
    expected[1] = 11;
    expected[42] = 2;
    expected[43] = 21;
    expected[44] = 31;
    expected[45] = 40;
    EXPECT_EQ(ReadWords(0x7FA0, 51), expected);
}

TEST_F(LoadTest, StopFileWithoutFinalLineBreakKeepsItsLastValue) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    WriteWords(0x7FA0, PatternWords(0x7FA0, 96));
    // The last line has no line break after 9, yet 9 still reaches word 50.
    WriteFiles(kPosi, "7\n8\n9");
    const ConsoleRun run = RunConsole("q\n");
    EXPECT_EQ(run.output, kOpen + kTablesLoaded + kPositionsLoaded + "-");
    EXPECT_EQ(ReadWords(0x7FA0, 51), PositionBlock());
    EXPECT_EQ(ReadWords(0x7FA0 + 51, 96 - 51), PatternWords(0x7FA0 + 51, 96 - 51));
}

TEST_F(LoadTest, FortyEightStopValuesReachTheEndOfMemory) {
    ASSERT_NO_FATAL_FAILURE(StartSim());
    // 0x8000 is the first word past the last of the 48 stop words.
    WriteWords(0x8000, {0xCAFE});
    std::string stop;
    std::vector<uint16_t> values;
    for (uint16_t i = 0; i < 48; ++i) {
        stop += std::to_string(1000 + i) + "\n";
        values.push_back(static_cast<uint16_t>(1000 + i));
    }
    WriteFiles(kPosi, stop.c_str());
    const ConsoleRun run = RunConsole("q\n");
    EXPECT_EQ(run.output, kOpen + kTablesLoaded + kPositionsLoaded + "-");
    // Stop values start at 0x7FA0 + 48 = 0x7FD0, so 48 of them end exactly at 0x7FFF.
    EXPECT_EQ(ReadWords(0x7FD0, 48), values);
    EXPECT_EQ(ReadWords(0x8000, 1)[0], 0xCAFE);
}

struct RefusedCase {
    const char* name;
    const char* posi;  // nullptr: no such file
    // A null pointer leaves stop.asc out, as for posi.
    const char* stop;
    // When false, blue.tbl is removed after it has been written.
    bool blue;
    const char* output;          // after "Open Device...\n"
    // Non-empty: that file is replaced by a directory of the same name.
    const char* directory = "";  // a file that is a directory instead
};

// Tables are checked before posi.asc and posi.asc before stop.asc: once both tables load,
// "Normal.tbl para set ok !" is printed even when a later file is refused.
const RefusedCase kRefusedCases[] = {
    {"NoBlueTbl", kPosi, kStop, false, "blue.tbl not found\n-"},
    {"NoPosi", nullptr, kStop, true, "Normal.tbl para set ok !\nposi.asc not found!\n-"},
    {"NoStop", kPosi, nullptr, true, "Normal.tbl para set ok !\nstop.asc not found!\n-"},
    {"FortyTwoColumns", "42\n", kStop, true,
     "Normal.tbl para set ok !\nposi.asc: line 1: 42 column positions, at most 41!\n-"},
    {"BlankPosition", "2\n10\n\n1 2 3 4\n0 0\n", kStop, true,
     "Normal.tbl para set ok !\nposi.asc: line 3 is not a number!\n-"},
    {"ShortBarLine", "1\n10\n1 2 3\n0 0\n", kStop, true,
     "Normal.tbl para set ok !\nposi.asc: line 3 needs 4 numbers!\n-"},
    {"NonNumericStop", kPosi, "7\nx\n9\n", true,
     "Normal.tbl para set ok !\nstop.asc: line 2 is not a number!\n-"},
    {"BlankStop", kPosi, "7\n\n9\n", true,
     "Normal.tbl para set ok !\nstop.asc: line 2 is not a number!\n-"},
    {"FortyNineStops", kPosi,
     "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n21\n22\n23\n24\n"
     "25\n26\n27\n28\n29\n30\n31\n32\n33\n34\n35\n36\n37\n38\n39\n40\n41\n42\n43\n44\n45\n46\n"
     "47\n48\n49\n",
     true, "Normal.tbl para set ok !\nstop.asc: more than 48 values!\n-"},
    {"RedTblIsADirectory", kPosi, kStop, false, "red.tbl is a directory!\n-", "red.tbl"},
    {"BlueTblIsADirectory", kPosi, kStop, false, "blue.tbl is a directory!\n-", "blue.tbl"},
    {"PosiIsADirectory", nullptr, kStop, true,
     "Normal.tbl para set ok !\nposi.asc is a directory!\n-", "posi.asc"},
    {"StopIsADirectory", kPosi, nullptr, true,
     "Normal.tbl para set ok !\nstop.asc is a directory!\n-", "stop.asc"},
};

// Gives each case its name in gtest's messages instead of a byte dump of the struct.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class RefusedFileTest : public LoadTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFileTest, NothingOfTheFileReachesTheDsp) {
    const RefusedCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartSim());
    WriteWords(0x6B00, PatternWords(0x6B00, 8));
    WriteWords(0x7FA0, PatternWords(0x7FA0, 96));
    WriteFiles(c.posi, c.stop);
    if (!c.blue) std::filesystem::remove(work_dir() / "blue.tbl");
    if (c.directory[0] != '\0') {
        // The written file must go first, because create_directory does not replace an existing
        // file.
        std::filesystem::remove(work_dir() / c.directory);
        std::filesystem::create_directory(work_dir() / c.directory);
    }
    const ConsoleRun run = RunConsole("q\n");
    EXPECT_EQ(run.output, kOpen + c.output);
    // The whole 96-word area is compared, so neither a partial position block nor any stop value
    // may be written.
    EXPECT_EQ(ReadWords(0x7FA0, 96), PatternWords(0x7FA0, 96));
    if (c.blue) {
        // The tables are loaded before posi.asc and stop.asc are read, so a refusal there leaves
        // them in the DSP.
        ExpectTablesLoaded();
    } else {
        // With a table refused, not even red's entries may reach 0x6B00.
        EXPECT_EQ(ReadWords(0x6B00, 8), PatternWords(0x6B00, 8));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedFileTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

// ---- g: scanning a sheet --------------------------------------------------

// Raw page data: `lines` lines of 1728 bytes.
std::string SheetData(int lines, int seed) {
    std::string data;
    for (int y = 0; y < lines; ++y) {
        // Each byte is x * 7 + y * 3 + seed kept to 8 bits, so lines and the two sheets differ.
        for (int x = 0; x < 1728; ++x) data += static_cast<char>((x * 7 + y * 3 + seed) & 0xFF);
    }
    return data;
}

TEST_F(ConsoleTest, EachSheetBecomesTheNextPageFile) {
    const std::string first = SheetData(40, 1);
    const std::string second = SheetData(25, 2);
    WriteText(root_ / "a.prt", first);
    WriteText(root_ / "b.prt", second);
    ASSERT_NO_FATAL_FAILURE(
        StartSim({"--sheet", (root_ / "a.prt").string(), "--sheet", (root_ / "b.prt").string()}));
    // The third g finds no paper: it times out and runs b on the last file.
    const ConsoleRun run = RunConsole("g\nG\ng\nq\n");
    // Every g runs b on the last saved page file; after the timeout it still gets 001.prt, the
    // last one that was saved.
    EXPECT_EQ(run.output, kNoTables +
                              "-Scan Finished! Print File located in:000.prt\nb:[000.prt]\n"
                              "-Scan Finished! Print File located in:001.prt\nb:[001.prt]\n"
                              "-Wait TimeOUT! Get Print File Failed!\nb:[001.prt]\n-");
    // The timeout alone takes at least six seconds, so the run cannot be faster.
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(6000));
    // The last three lines of a sheet are not part of its page. Compared
    // whole, but not printed: the pages are binary.
    const std::string saved_first = ReadText(work_dir() / "000.prt");
    const std::string saved_second = ReadText(work_dir() / "001.prt");
    // 40 lines less 3 is 37 lines of 1728 bytes, 63936 bytes.
    EXPECT_EQ(saved_first.size(), (40u - 3u) * 1728u);
    EXPECT_TRUE(saved_first == first.substr(0, saved_first.size()));
    EXPECT_EQ(saved_second.size(), (25u - 3u) * 1728u);
    EXPECT_TRUE(saved_second == second.substr(0, saved_second.size()));
    // The timed-out scan saved nothing, so numbering stopped at 001.
    EXPECT_FALSE(std::filesystem::exists(work_dir() / "002.prt"));
}

TEST_F(ConsoleTest, WithoutPaperGTimesOutAndStillRunsB) {
    ASSERT_NO_FATAL_FAILURE(StartSim({"--no-paper"}));
    const ConsoleRun run = RunConsole("g\n");
    // No page was ever saved, so b gets an empty name.
    EXPECT_EQ(run.output, kNoTables + "-Wait TimeOUT! Get Print File Failed!\nb:[]\n-");
    EXPECT_GE(run.elapsed, std::chrono::milliseconds(6000));
    EXPECT_FALSE(std::filesystem::exists(work_dir() / "000.prt"));
}

}  // namespace
}  // namespace dspmon::test
