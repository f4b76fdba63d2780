/*
 * Gives the offline tools one way to open inputs, close outputs and name derived files.
 * InputProblem probes a path with stat and a trial open, so a single message says why an input
 * cannot be used. OpenInput and ReadInput run it before opening or reading. Name helpers change
 * only the part after the last '/'.
 */
#include "tool_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "recognition/bitmap.h"
#include "recognition/file_io.h"

namespace zerik::tools {
namespace {

constexpr std::size_t kMaxResultNameLength = 31;

// Offset of the file name part of a path (after the last '/').
std::size_t FileNameStart(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // For "dir/01.prt" the slash is at 3 and the name starts at 4; with no slash the whole path is
    // the name.
    return slash == std::string_view::npos ? 0 : slash + 1;
}

}  // namespace

FilePtr OpenFile(const std::string& path, const char* mode) {
    return FilePtr(std::fopen(path.c_str(), mode));
}

void PrintEach(std::initializer_list<const char*> texts) {
    for (const char* text : texts) std::fputs(text, stdout);
}

void ReportNotFound(const std::string& name) {
    std::printf("%s not found!\n", name.c_str());
}

void ReportNotCreated(const std::string& name) {
    std::printf("%s cannot be created!\n", name.c_str());
}

void ReportNotWritten(const std::string& name) {
    std::printf("%s cannot be written!\n", name.c_str());
}

void ReportOverwritesInput(const std::string& name) {
    std::printf("%s would overwrite the input!\n", name.c_str());
}

std::string InputProblem(const std::string& path) {
    struct stat st {};
    // A failed stat with EACCES is reported as unreadable; any other error counts as not found.
    if (stat(path.c_str(), &st) != 0) {
        return path + (errno == EACCES ? " cannot be read!" : " not found!");
    }
    if (S_ISDIR(st.st_mode)) return path + " is a directory!";
    // stat does not check read permission, so a trial open does; the descriptor is closed at once.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return path + " cannot be read!";
    close(fd);
    // Only regular files count as empty at size 0, since pipes and devices can report size 0 and
    // still give data.
    if (S_ISREG(st.st_mode) && st.st_size == 0) return path + " is empty!";
    return std::string();
}

FilePtr OpenInput(const std::string& path) {
    if (const std::string problem = InputProblem(path); !problem.empty()) {
        std::printf("%s\n", problem.c_str());
        return nullptr;
    }
    FilePtr file = OpenFile(path, "rb");
    if (!file) ReportNotFound(path);  // gone since the check
    return file;
}

std::optional<std::vector<std::uint8_t>> ReadInput(const std::string& path) {
    if (const std::string problem = InputProblem(path); !problem.empty()) {
        std::printf("%s\n", problem.c_str());
        return std::nullopt;
    }
    auto bytes = recognition::ReadBinaryFile(path);
    if (!bytes) ReportNotFound(path);  // gone since the check
    return bytes;
}

bool SameFile(const std::string& first, const std::string& second) {
    struct stat a {};
    struct stat b {};
    return stat(first.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool CloseOutput(FilePtr file) {
    // Flushing first makes buffered writes reach the file before the check; ferror also catches
    // earlier writes that failed.
    const bool flushed = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
    // release hands the stream to fclose, so the deleter does not close it a second time; both the
    // close and the flush must succeed.
    return std::fclose(file.release()) == 0 && flushed;
}

std::string ResultFileName(std::string_view input) {
    std::string name(input);
    const std::size_t start = FileNameStart(name);
    // "dir/01.prt" gives "dir/j1.prt"; a path ending in '/' has an empty name and is left
    // unchanged.
    if (start < name.size()) name[start] = 'j';
    if (name.size() - start > kMaxResultNameLength) name.resize(start + kMaxResultNameLength);
    return name;
}

std::string PictureFileName(std::string_view input) {
    const std::size_t start = FileNameStart(input);
    return std::string(input.substr(0, start)) + recognition::BitmapFileName(input.substr(start));
}

}  // namespace zerik::tools
