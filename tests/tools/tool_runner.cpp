/*
 * Gives tests a private temporary directory, a way to run a command inside it while capturing its
 * standard output and exit code, and little-endian readers for checking written files. RunTool
 * shell-quotes the program and each argument and passes the line to RunShell. RunShell prefixes a
 * cd into the directory, reads the pipe to its end, and only then calls pclose for the status.
 */
#include "tool_runner.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace zerik::tools::testing {
namespace {

// The text is wrapped in single quotes, and each embedded quote becomes '\'' (close, escaped
// quote, reopen). For example, it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zerik_tools_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer in place, so pattern names the created directory
    // only after it succeeds.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // Removal errors are swallowed so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void ScratchDir::WriteText(const std::string& name, const std::string& text) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::uint8_t> ScratchDir::Read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool ScratchDir::Exists(const std::string& name) const {
    return std::filesystem::exists(path_ / name);
}

ToolResult RunShell(const std::string& command_line, const ScratchDir& dir) {
    const std::string full = "cd " + ShellQuote(dir.Path().string()) + " && " + command_line;
    ToolResult result;
    std::FILE* pipe = popen(full.c_str(), "r");
    // When popen fails, the result keeps empty output and an exit_status of -1.
    if (pipe == nullptr) return result;
    char chunk[4096];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
    const int status = pclose(pipe);
    // A command ended by a signal rather than by exit also reports -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const ScratchDir& dir) {
    // With exec, the shell is replaced by the program, so the status that pclose sees is the
    // program's own.
    std::string command_line = "exec " + ShellQuote(program);
    for (const std::string& arg : args) command_line += " " + ShellQuote(arg);
    return RunShell(command_line, dir);
}

std::uint32_t Le16At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes.at(offset)) |
           static_cast<std::uint32_t>(bytes.at(offset + 1)) << 8;
}

std::uint32_t Le32At(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // The low half is read from offset and the high half from offset + 2. For example, 78 56 34 12
    // gives 0x12345678.
    return Le16At(bytes, offset) | Le16At(bytes, offset + 2) << 16;
}

}  // namespace zerik::tools::testing
