// Helpers shared by the offline tools: file handles, output file names, usage texts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerik::tools {

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file with an fopen mode; null when it cannot be opened.
FilePtr OpenFile(const std::string& path, const char* mode);

// Prints each text with a call of its own, in order (usage screens).
void PrintEach(std::initializer_list<const char*> texts);

// Message for an input file that cannot be opened.
void ReportNotFound(const std::string& name);

// Message for an output file that cannot be created.
void ReportNotCreated(const std::string& name);

// Message for an output file whose writing failed (a full disk, an I/O error).
void ReportNotWritten(const std::string& name);

// Message for an output name that leads to the input file itself.
void ReportOverwritesInput(const std::string& name);

// What keeps an input file from being read, as the one message to print ("NAME not found!",
// "NAME is a directory!", "NAME cannot be read!", "NAME is empty!"); empty when it can be read
// and holds data.
std::string InputProblem(const std::string& path);

// Opens an input file for reading; when it cannot be read, prints the one message that says
// why (as InputProblem words it) and returns null.
FilePtr OpenInput(const std::string& path);

// Reads a whole input file; when it cannot be read, prints the one message as OpenInput does.
std::optional<std::vector<std::uint8_t>> ReadInput(const std::string& path);

// True when both names lead to one existing file, whatever the spelling ("01.prt",
// "./01.prt", a link).
bool SameFile(const std::string& first, const std::string& second);

// Closes an output file; false when anything written to it did not reach the file.
bool CloseOutput(FilePtr file);

// Result-line file name of a raw page file: the first character of the file name becomes 'j'
// ("01.prt" gives "j1.prt"), the file name is cut to 31 characters; directories in front of
// the name stay as they are.
std::string ResultFileName(std::string_view input);

// Picture name of a result-line file ("j1.prt" gives "j1.bmp"), made from the file name only:
// a '.' in a directory in front of it ("./j1.prt", "a.b/j1") is not the name's extension.
std::string PictureFileName(std::string_view input);

}  // namespace zerik::tools
