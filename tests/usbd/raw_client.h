// Test support: a client of the driver protocol without the library, to
// look at records one by one: one open of a device path, its four pipe
// connections.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zerik/protocol/byte_order.h"

namespace zerik::test {

// A connection to the socket at `path` that has sent `hello` (any bytes); -1 when
// it cannot connect.
inline int ConnectWith(const std::string& path, const std::vector<uint8_t>& hello) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        (!hello.empty() && send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) !=
                               static_cast<ssize_t>(hello.size()))) {
        close(fd);
        return -1;
    }
    return fd;
}

inline std::vector<uint8_t> Hello(uint32_t pipe, uint32_t token) {
    std::vector<uint8_t> hello(8);
    StoreLe32(hello.data(), pipe);
    StoreLe32(hello.data() + 4, token);
    return hello;
}

class RawOpen {
  public:
    RawOpen(const std::string& path, uint32_t token) {
        for (uint32_t pipe = 0; pipe < 4; ++pipe)
            fds_[pipe] = ConnectWith(path, Hello(pipe, token));
    }
    ~RawOpen() {
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
    }
    RawOpen(const RawOpen&) = delete;
    RawOpen& operator=(const RawOpen&) = delete;

    bool connected() const {
        for (int fd : fds_) {
            if (fd < 0) return false;
        }
        return true;
    }
    int fd(int pipe) const { return fds_[pipe]; }

    bool Send(int pipe, const std::vector<uint8_t>& record) {
        return send(fds_[pipe], record.data(), record.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(record.size());
    }
    // The next record of `pipe`; nullopt after `timeout_ms` without one, or
    // an empty record when the server closed the connection.
    std::optional<std::vector<uint8_t>> Read(int pipe, int timeout_ms) {
        pollfd p{fds_[pipe], POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        std::vector<uint8_t> record(65536);
        const ssize_t n = recv(fds_[pipe], record.data(), record.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        record.resize(static_cast<std::size_t>(n));
        return record;
    }
    // Whether the server has closed the connection of `pipe`.
    bool Closed(int pipe, int timeout_ms) {
        for (;;) {
            const auto record = Read(pipe, timeout_ms);
            if (!record) return false;
            if (record->empty()) return true;
        }
    }

    // The loop-back test: 00 00 00 on pipe 0, 64 bytes 00..3f back on pipe 1.
    bool PipeTest(int timeout_ms) {
        if (!Send(0, {0, 0, 0})) return false;
        const auto answer = Read(1, timeout_ms);
        if (!answer || answer->size() != 64) return false;
        for (std::size_t i = 0; i < 64; ++i) {
            if ((*answer)[i] != i) return false;
        }
        return true;
    }

  private:
    std::array<int, 4> fds_{-1, -1, -1, -1};
};

}  // namespace zerik::test
