// Backend over Unix-domain SOCK_SEQPACKET sockets: device path number n is
// the socket ZERIK-<n> in the device directory, and each of the four pipes
// is a connection of its own, so that one record is one transfer.
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "driver/driver.h"
#include "zerik/base/platform.h"

namespace zerik::driver {

// One descriptor per pipe, indexed by pipe number; -1 marks a pipe that has no connection.
struct Device {
    std::array<int, 4> fds{-1, -1, -1, -1};
};

namespace {

constexpr uint32_t kPipeCount = 4;

// Little-endian: 0x01020304 is stored as the bytes 04 03 02 01.
void PutLe32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Returns a nonzero value; the same token goes out on all four connections of one open. When
// getrandom fails or reads short, the process id XOR the tick count is used instead, and the loop
// repeats until the value is nonzero.
uint32_t NewToken() {
    uint32_t token = 0;
    while (token == 0) {
        if (getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) {
            token = static_cast<uint32_t>(getpid()) ^ os::TickCount();
        }
    }
    return token;
}

// Connects one pipe and sends an 8-byte greeting: the pipe number, then the token, both
// little-endian. The path must fit sun_path with its terminator. The function returns the
// descriptor, or -1 after closing it on any failure.
int ConnectPipe(const std::string& path, uint32_t pipe, uint32_t token) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    std::array<uint8_t, 8> hello{};
    PutLe32(hello.data(), pipe);
    PutLe32(hello.data() + 4, token);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// Serves both as cleanup after a partial open and as the deleter that OpenDevice gives to
// DeviceRef.
void Destroy(Device* device) {
    for (int& fd : device->fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    std::default_delete<Device>()(device);
}

Device* OpenIn(const std::string& dir, int number) {
    const std::string path = dir + "/ZERIK-" + std::to_string(number);
    auto device = std::make_unique<Device>();
    const uint32_t token = NewToken();
    // If any pipe fails to connect, the pipes already connected are closed and the open fails.
    for (uint32_t pipe = 0; pipe < kPipeCount; ++pipe) {
        device->fds[pipe] = ConnectPipe(path, pipe, token);
        if (device->fds[pipe] < 0) {
            Destroy(device.release());
            return nullptr;
        }
    }
    return device.release();
}

// The first directory in which all four pipes connect wins.
Device* Open(int number) {
    for (const std::string& dir : DeviceDirectories()) {
        if (Device* device = OpenIn(dir, number)) return device;
    }
    return nullptr;
}

// Shutting the sockets down makes waiting and later transfers fail at once; the descriptors stay
// open until Destroy.
void Shutdown(Device* device) {
    for (int fd : device->fds) {
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
}

// Waits until fd is ready for `events`; Done when ready, Failed when the
// connection is gone.
IoStatus WaitReady(int fd, short events, uint32_t timeout_ms) {
    pollfd p{fd, events, 0};
    const uint32_t start = os::TickCount();
    for (;;) {
        // The time left is recomputed after each EINTR, so retries do not stretch the total wait.
        // Unsigned subtraction copes with tick wrap-around. For example, a 500 ms timeout with 200
        // ms spent polls for 300 ms.
        const uint32_t spent = os::TickCount() - start;
        const int left = spent >= timeout_ms ? 0 : static_cast<int>(timeout_ms - spent);
        const int rc = poll(&p, 1, left);
        if (rc > 0) {
            if ((p.revents & events) != 0) return IoStatus::Done;
            return IoStatus::Failed;  // hang-up or error without data
        }
        if (rc == 0) return IoStatus::Timeout;
        if (errno != EINTR) return IoStatus::Failed;
    }
}

IoStatus Read(Device* device, uint32_t pipe, uint8_t* buffer, uint32_t* length,
              uint32_t timeout_ms) {
    // Only pipes 1..3 can be read; pipe 0 carries host-to-device traffic.
    if (pipe == 0 || pipe >= kPipeCount) return IoStatus::Failed;
    const int fd = device->fds[pipe];
    const IoStatus ready = WaitReady(fd, POLLIN, timeout_ms);
    if (ready != IoStatus::Done) return ready;
    ssize_t n;
    do {
        // On a SOCK_SEQPACKET socket one recv takes one record; a record longer than *length is
        // cut off.
        n = recv(fd, buffer, *length, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return IoStatus::Failed;  // the peer closed: records are never empty
    if (n < 0) {
        // Readiness was reported but no record was there, so this counts as a completed transfer
        // of 0 bytes.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *length = 0;  // completed without data
            return IoStatus::Done;
        }
        return IoStatus::Failed;
    }
    *length = static_cast<uint32_t>(n);
    return IoStatus::Done;
}

IoStatus Write(Device* device, uint32_t pipe, const uint8_t* data, uint32_t length,
               uint32_t* written, uint32_t timeout_ms) {
    // Only pipe 0 accepts writes.
    if (pipe != 0) return IoStatus::Failed;
    if (length == 0) {
        *written = 0;  // records are never empty: nothing goes out
        return IoStatus::Done;
    }
    const int fd = device->fds[pipe];
    const IoStatus ready = WaitReady(fd, POLLOUT, timeout_ms);
    if (ready != IoStatus::Done) return ready;
    ssize_t n;
    do {
        n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A full socket buffer after readiness is reported as a timeout.
    if (n < 0) return errno == EAGAIN ? IoStatus::Timeout : IoStatus::Failed;
    *written = static_cast<uint32_t>(n);
    return IoStatus::Done;
}

// The initializer order must follow Backend's fields: name, open, shutdown, destroy, read, write.
constexpr Backend kSocketBackend{"socket", Open, Shutdown, Destroy, Read, Write};

}  // namespace

const Backend& ActiveBackend() {
    return kSocketBackend;
}

std::vector<std::string> DeviceDirectories() {
    const char* dir = std::getenv("ZERIK_DEVICE_DIR");
    // An empty ZERIK_DEVICE_DIR counts as unset.
    if (dir != nullptr && dir[0] != '\0') return {dir};
    std::vector<std::string> dirs;
    // Empty when the per-user folder is missing and cannot be made safely.
    const std::string user = os::UserRuntimeDirectory();
    if (!user.empty()) dirs.push_back(user);
    dirs.push_back(kSystemDeviceDirectory);
    return dirs;
}

DeviceRef OpenDevice(int number) {
    const Backend& backend = ActiveBackend();
    Device* device = backend.open(number);
    if (device == nullptr) return nullptr;
    // backend.destroy runs when the last reference to the device drops.
    return DeviceRef(device, backend.destroy);
}

}  // namespace zerik::driver
