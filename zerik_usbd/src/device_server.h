// The socket side of one scanner: the listening socket of its device path,
// the hellos, the opens with their four pipe connections, and the records
// between them and the USB side. Single-threaded: the owner's event loop
// polls the descriptors that CollectPollFds lists and hands the results to
// Dispatch.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "log.h"
#include "unique_fd.h"
#include "usb_side.h"

namespace zerik::usbd {

class DeviceServer {
  public:
    using Clock = std::chrono::steady_clock;
    // A connection must send its hello within this time, and an open must
    // have all four pipes within kOpenTimeout of its first.
    static constexpr std::chrono::milliseconds kHelloTimeout{1000};
    static constexpr std::chrono::milliseconds kOpenTimeout{2000};
    static constexpr std::size_t kMaxConnections = 256;

    DeviceServer(std::string socket_path, UsbSide* usb);
    ~DeviceServer();
    DeviceServer(const DeviceServer&) = delete;
    DeviceServer& operator=(const DeviceServer&) = delete;

    // Creates the socket (replacing a stale one); false with *error.
    bool Listen(std::string* error);
    // Removes the socket and closes every connection, as an unplug does.
    void Close();

    // Appends the descriptors to poll; Dispatch gets the same entries back
    // after poll, in the same order.
    void CollectPollFds(std::vector<pollfd>* fds);
    void Dispatch(std::span<const pollfd> fds);

    // One IN record of pipe 1, 2 or 3, for the opens. True when every open
    // took it at once; false when it waits in an open's backlog, and then
    // the pipe is held (reading it should stop) until UsbSide::Resume.
    bool Deliver(int pipe, std::span<const uint8_t> record);
    bool Held(int pipe) const { return held_[pipe]; }

    int OpenCount() const;
    const std::string& path() const { return path_; }

  private:
    struct Hello {
        UniqueFd fd;
        Clock::time_point deadline;
    };
    struct Open {
        uint32_t token = 0;
        std::array<UniqueFd, kPipeCount> fds;
        std::array<std::deque<std::vector<uint8_t>>, kPipeCount> backlog;
        Clock::time_point deadline;
        bool complete = false;
        bool dead = false;
    };
    // What each polled entry stands for, in CollectPollFds order.
    struct Polled {
        enum class Kind { Listener, Hello, Pipe } kind;
        std::size_t index;  // into hellos_ or opens_
        int pipe;
    };

    void Accept();
    void TakeHello(std::size_t index);
    void ReadPipe(Open& open, int pipe);
    void Flush(Open& open, int pipe);
    void Drop(Open& open, const char* why, LogLevel level = LogLevel::Info);
    void Sweep();
    void ReleaseHeldPipes();
    std::size_t ConnectionCount() const;

    std::string path_;
    UsbSide* usb_;
    UniqueFd listener_;
    std::vector<Hello> hellos_;
    std::vector<std::unique_ptr<Open>> opens_;
    std::vector<Polled> polled_;
    std::array<bool, kPipeCount> held_{};
    std::vector<uint8_t> scratch_;
};

}  // namespace zerik::usbd
