// Runs a built tool in a fresh temporary directory of its own, so that tests of tools with fixed
// file names can run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zerik::tools::testing {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    void WriteText(const std::string& name, const std::string& text) const;
    std::vector<std::uint8_t> Read(const std::string& name) const;
    bool Exists(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

struct ToolResult {
    std::string output;  // everything the tool printed on stdout
    int exit_status = -1;
};

// Runs `program args...` with the scratch directory as its current directory.
ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const ScratchDir& dir);

// Runs a shell command line in the scratch directory and returns its stdout.
ToolResult RunShell(const std::string& command_line, const ScratchDir& dir);

// Little-endian readers for checking file layouts.
std::uint32_t Le16At(const std::vector<std::uint8_t>& bytes, std::size_t offset);
std::uint32_t Le32At(const std::vector<std::uint8_t>& bytes, std::size_t offset);

}  // namespace zerik::tools::testing
