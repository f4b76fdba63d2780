// The shared library's dynamic symbol table holds the C interface and
// nothing else, every symbol of it under the version ZERIK_DLL_0: read from
// the ELF file itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// Standard ELF values: SHT_DYNSYM; the GNU version-definition and version-symbol section types;
// the SHN_UNDEF and SHN_ABS section indices; the mask that drops the hidden bit of a version
// index; and the STB_GLOBAL, STB_WEAK and STB_GNU_UNIQUE bindings.
constexpr uint32_t kSectionDynSym = 11;
constexpr uint32_t kSectionVerDef = 0x6FFFFFFD;
constexpr uint32_t kSectionVerSym = 0x6FFFFFFF;
constexpr uint16_t kUndefinedSection = 0;
constexpr uint16_t kAbsoluteSection = 0xFFF1;
constexpr uint16_t kVersionIndexMask = 0x7FFF;
constexpr uint8_t kBindGlobal = 1;
constexpr uint8_t kBindWeak = 2;
constexpr uint8_t kBindUnique = 10;

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector, which the tests assert against before
    // parsing.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint64_t Le(const std::vector<uint8_t>& bytes, uint64_t at, int size) {
    // Reads `size` bytes as a little-endian number, walking from the highest byte down: {0x34,
    // 0x12} at 0 with size 2 gives 0x1234. A field running past the end throws std::out_of_range
    // instead of reading outside the vector.
    if (at + static_cast<uint64_t>(size) > bytes.size()) throw std::out_of_range("ELF field");
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<uint64_t>(i)];
    return value;
}

std::string StringAt(const std::vector<uint8_t>& elf, uint64_t at) {
    std::string text;
    // Stops at a NUL or at the file's end, so a string cut off by the end of the file comes back
    // shortened.
    for (uint64_t c = at; c < elf.size() && elf[c] != 0; ++c)
        text.push_back(static_cast<char>(elf[c]));
    return text;
}

// The symbols a 64-bit little-endian ELF file exports, each with the name of its version
// ("" when it has none): defined entries of .dynsym with global, weak or unique binding. The
// absolute symbols that name the versions themselves are not exports.
std::map<std::string, std::string> DynamicExports(const std::vector<uint8_t>& elf) {
    std::map<std::string, std::string> exports;
    // Checks the ELF magic, class 2 (64-bit) and data encoding 1 (little-endian). ADD_FAILURE does
    // not stop the test, and the empty map then makes the callers' checks fail.
    if (elf.size() < 64 || elf[0] != 0x7F || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F' ||
        elf[4] != 2 || elf[5] != 1) {
        ADD_FAILURE() << "not a 64-bit little-endian ELF file";
        return exports;
    }
    // These are e_shoff, e_shentsize and e_shnum of the 64-bit header.
    const uint64_t section_table = Le(elf, 0x28, 8);
    const uint64_t section_entry = Le(elf, 0x3A, 2);
    const uint64_t sections = Le(elf, 0x3C, 2);
    // Reads one field of section header `index`. The fields used are sh_type at 4, sh_offset at
    // 24, sh_size at 32, sh_link at 40, sh_info at 44 and sh_entsize at 56.
    auto section = [&](uint64_t index, uint64_t field, int size) {
        return Le(elf, section_table + index * section_entry + field, size);
    };
    // Returns the first section of that type, or `sections` (one past the last) when there is
    // none.
    auto find_section = [&](uint32_t type) {
        for (uint64_t s = 0; s < sections; ++s) {
            if (section(s, 4, 4) == type) return s;
        }
        return sections;
    };
    // Version definitions: index -> name.
    std::map<uint64_t, std::string> version_names;
    if (const uint64_t verdef = find_section(kSectionVerDef); verdef < sections) {
        // The version definitions' sh_link names their string table, and their sh_info gives how
        // many definitions follow.
        const uint64_t strings = section(section(verdef, 40, 4), 24, 8);
        uint64_t at = section(verdef, 24, 8);
        for (uint64_t n = section(verdef, 44, 4); n > 0; --n) {
            // Each definition keeps vd_ndx at 4, the offset of its first auxiliary entry at 12,
            // and the offset of the next definition at 16. Only the first auxiliary name is
            // recorded per index.
            const uint64_t aux = at + Le(elf, at + 12, 4);
            version_names[Le(elf, at + 4, 2)] = StringAt(elf, strings + Le(elf, aux, 4));
            const uint64_t next = Le(elf, at + 16, 4);
            // A next offset of 0 ends the chain even if the count says more definitions follow.
            if (next == 0) break;
            at += next;
        }
    }
    const uint64_t versym = find_section(kSectionVerSym);
    const uint64_t dynsym = find_section(kSectionDynSym);
    if (dynsym == sections) return exports;
    const uint64_t symbols = section(dynsym, 24, 8);
    const uint64_t size = section(dynsym, 32, 8);
    const uint64_t entry = section(dynsym, 56, 8);
    const uint64_t strings = section(section(dynsym, 40, 4), 24, 8);
    // Entry 0 is the null symbol. The loop stops once a whole entry no longer fits in sh_size.
    for (uint64_t index = 1; (index + 1) * entry <= size; ++index) {
        const uint64_t at = symbols + index * entry;
        // st_info at 4 holds the binding in its high nibble; st_shndx sits at 6 and st_name at 0.
        const uint8_t binding = static_cast<uint8_t>(Le(elf, at + 4, 1) >> 4);
        const uint64_t section_index = Le(elf, at + 6, 2);
        // Undefined entries are imports, and absolute ones are the symbols that name the versions.
        if (section_index == kUndefinedSection || section_index == kAbsoluteSection) continue;
        if (binding != kBindGlobal && binding != kBindWeak && binding != kBindUnique) continue;
        std::string version;
        if (versym < sections) {
            const uint64_t version_index =
                Le(elf, section(versym, 24, 8) + index * 2, 2) & kVersionIndexMask;
            const auto name = version_names.find(version_index);
            if (name != version_names.end()) version = name->second;
        }
        // A repeated name keeps the version of its last entry.
        exports[StringAt(elf, strings + Le(elf, at, 4))] = version;
    }
    return exports;
}

// A std::set keeps the names sorted, as std::set_difference below requires of both ranges.
const std::set<std::string> kInterface = {
    // Device context.
    "Zerik_OpenDevice", "Zerik_CloseDevice",
    // Memory access.
    "Zerik_ReadAddress", "Zerik_WriteAddress", "Zerik_ReadDsp", "Zerik_WriteDsp",
    "Zerik_WriteDspBuffer", "Zerik_WriteDspUshort", "Zerik_ReadDspUshort",
    // Page hand-over.
    "Zerik_SetPageRcvHandler", "Zerik_GetRxPages", "Zerik_GetPipesRxBytes",
    // Link upkeep and firmware.
    "Zerik_SendKeepAlive", "Zerik_ResetDsp", "Zerik_LoadDspFW",
    // Scan set-up.
    "Zerik_SetScanParams", "Zerik_SetScanParamsEx", "Zerik_SetMotorRate", "Zerik_SetLedLightLen",
    "Zerik_GetLedLightLen", "Zerik_LoadGammaTable",
    // Flash.
    "Zerik_ReadFlash", "Zerik_WriteFlash", "Zerik_ProgramFlash", "Zerik_ProgramFlashBuffer",
    "Zerik_CheckFlashChip", "Zerik_EraseFlash", "Zerik_SaveGammaTblToFlash",
    // Machine controls.
    "Zerik_StartScan", "Zerik_StopScan", "Zerik_ResetTH", "Zerik_AdjustSensor",
    "Zerik_SetScanPapers", "Zerik_SetCheckPaperTH", "Zerik_SetPaperType", "Zerik_SetSortType",
    "Zerik_BurnDeviceType", "Zerik_SortPaper", "Zerik_GetMcState", "Zerik_ReadSensorValue",
    "Zerik_PrinterCtrl", "Zerik_LcdCtrl", "Zerik_BurnDeviceVIDPID", "Zerik_ReadE2prom",
    "Zerik_MotorCtrl", "Zerik_FmCtrl", "Zerik_StartNormAction", "Zerik_NormStatusCheck",
    // Page memory.
    "ZkGlobalAlloc", "ZkGlobalLock", "ZkGlobalUnlock", "ZkGlobalFree", "ZkGlobalSize"};

TEST(Exports, SharedLibraryExportsExactlyTheInterface) {
    const std::vector<uint8_t> elf = ReadBytes(ZERIK_DLL_PATH);
    ASSERT_FALSE(elf.empty()) << ZERIK_DLL_PATH;
    std::set<std::string> exported;
    for (const auto& [name, version] : DynamicExports(elf)) exported.insert(name);
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    // missing collects interface names that are not exported; extra collects exported names
    // outside the interface.
    std::set_difference(kInterface.begin(), kInterface.end(), exported.begin(), exported.end(),
                        std::back_inserter(missing));
    std::set_difference(exported.begin(), exported.end(), kInterface.begin(), kInterface.end(),
                        std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "not part of the interface: " << ::testing::PrintToString(extra);
}

TEST(Exports, EveryExportHasTheVersionOfTheMajorRelease) {
    const std::vector<uint8_t> elf = ReadBytes(ZERIK_DLL_PATH);
    ASSERT_FALSE(elf.empty()) << ZERIK_DLL_PATH;
    const std::map<std::string, std::string> exported = DynamicExports(elf);
    // Keeps an empty map from passing the loop below vacuously.
    ASSERT_FALSE(exported.empty());
    for (const auto& [name, version] : exported) {
        EXPECT_EQ(version, "ZERIK_DLL_0") << name;
    }
}

TEST(Exports, PublicHeaderDeclaresTheSameInterface) {
    std::ifstream in(std::string(ZERIK_SOURCE_DIR) + "/zerik_dll/include/zerik_dll.h");
    const std::string header(std::istreambuf_iterator<char>(in), {});
    ASSERT_FALSE(header.empty());
    // Matches ZERIK_API, then lazily any return-type tokens, then a name starting with Zerik_ or
    // ZkGlobal right before "(". Group 1 is the name, so "ZERIK_API int Zerik_ResetDsp(" yields
    // Zerik_ResetDsp.
    const std::regex declaration(R"(ZERIK_API\s+[A-Za-z_0-9\s\*]*?\b((Zerik_|ZkGlobal)\w+)\s*\()");
    std::set<std::string> declared;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
         it != std::sregex_iterator(); ++it) {
        declared.insert((*it)[1].str());
    }
    EXPECT_EQ(declared, kInterface);
    int zerik = 0;
    for (const std::string& name : kInterface) zerik += name.rfind("Zerik_", 0) == 0 ? 1 : 0;
    // 48 names start with Zerik_; the five ZkGlobal names make up the rest of the set.
    EXPECT_EQ(zerik, 48);
}

}  // namespace
