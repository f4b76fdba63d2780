/*
 * Reads the library's environment settings and makes the per-user private directory;
 * UserRuntimeDirectory returns a path only after EnsurePrivateDirectory has accepted it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "zerik/base/platform.h"

#ifndef ZERIK_SYSTEM_DIR_DEFAULT
#define ZERIK_SYSTEM_DIR_DEFAULT "/usr/local/share/zerik"
#endif

namespace zerik::os {

void DebugOutput(const char* bytes, std::size_t length) {
    // Read once, on the first call; later changes to the variable are not seen.
    static const bool enabled = [] {
        const char* value = std::getenv("ZERIK_DEBUG_OUTPUT");
        return value != nullptr && value[0] != '\0';
    }();
    if (!enabled) return;
    // write may take only part of the buffer; the loop resumes after an interruption and gives up
    // on any other error or on a zero-byte write.
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
}

std::string SystemDirectory() {
    const char* value = std::getenv("ZERIK_SYSTEM_DIR");
    if (value != nullptr && value[0] != '\0') return value;
    return ZERIK_SYSTEM_DIR_DEFAULT;
}

int OnlyDevicePath() {
    constexpr int kNoPath = 100;
    const char* value = std::getenv("ZERIK_DEVICE_NUMBER");
    if (value == nullptr || value[0] == '\0') return -1;
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    // end must reach the terminator: "7" gives 7, while "7x", "-3" or "150" give 100.
    if (*end != '\0' || number < 0 || number >= kNoPath) return kNoPath;
    return static_cast<int>(number);
}

bool EnsurePrivateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of the directory fails the S_ISDIR
    // test; 022 are the group and other write bits.
    if (lstat(path.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 022) == 0;
}

std::string UserRuntimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/'
                          ? std::string(runtime) + "/zerik"
                          : "/tmp/zerik-" + std::to_string(getuid());
    return EnsurePrivateDirectory(dir) ? dir : std::string();
}

}  // namespace zerik::os
