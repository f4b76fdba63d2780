// The socket side of the driver protocol: one listening SOCK_SEQPACKET
// socket per device path, four connections per open (one per pipe), each
// starting with an 8-byte hello: pipe number and open token, both 32-bit
// little-endian.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "zerik/base/platform.h"
#include "zerik_sim/simulator.h"
#include "zerik_sim/traffic_recorder.h"

namespace zerik::sim {
namespace {

// One connection per pipe: index 0 carries host writes to the device, 1 the device's messages and
// 2 and 3 its two data streams, as SocketLink uses them.
constexpr int kPipes = 4;
// How long a fresh connection may take to send its hello before it is dropped; the accept loop
// waits on it meanwhile.
constexpr int kHelloTimeoutMs = 1000;
// Poll step of both loops, so they notice stopping or closed_ within about this many milliseconds.
constexpr int kPollStepMs = 100;

// Little-endian 32-bit read, e.g. bytes 02 00 00 00 give 2.
uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Sends one whole record and treats a short count as failure; EINTR retries, and MSG_NOSIGNAL
// turns a vanished peer into an error return instead of SIGPIPE.
bool SendRecord(int fd, std::span<const uint8_t> bytes) {
    for (;;) {
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == bytes.size();
        if (errno != EINTR) return false;
    }
}

// One host open: four sockets sharing one token. A reader thread feeds pipe 0 to the device, while
// any thread may send on pipes 1 to 3, each behind its own mutex so that one pipe's records are
// recorded and sent in the same order.
class SocketLink : public Link {
  public:
    SocketLink(std::array<int, kPipes> fds, TrafficRecorder* recorder)
        : fds_(fds), recorder_(recorder) {}
    // Shuts the sockets down first so the reader's poll wakes and the loop ends, joins the reader,
    // and closes the fds only after that.
    ~SocketLink() override {
        Shutdown();
        if (reader_.joinable()) {
            // The reader itself may drop the last reference while it serves a command.
            if (reader_.get_id() == std::this_thread::get_id()) {
                reader_.detach();
            } else {
                reader_.join();
            }
        }
        for (int fd : fds_) close(fd);
    }

    // Fails once the link is closed; the message is recorded before the send, whether or not the
    // send then succeeds.
    bool SendMessage(std::span<const uint8_t> bytes) override {
        std::lock_guard<std::mutex> lock(send_mutex_[1]);
        if (closed_.load()) return false;
        if (recorder_ != nullptr) recorder_->Record(1, bytes);
        return SendRecord(fds_[1], bytes);
    }
    // Index 0 and 1 map to pipes 2 and 3; any other index fails without recording or sending.
    bool SendData(int index, std::span<const uint8_t> bytes) override {
        if (index != 0 && index != 1) return false;
        std::lock_guard<std::mutex> lock(send_mutex_[2 + index]);
        if (closed_.load()) return false;
        if (recorder_ != nullptr) recorder_->Record(2 + index, bytes);
        return SendRecord(fds_[2 + index], bytes);
    }

    // At most once per link, since assigning to a joinable std::thread terminates; the thread
    // keeps raw this and device pointers.
    void StartReader(Device* device) {
        reader_ = std::thread([this, device] { ReadCommands(device); });
    }
    // May run from any thread and more than once; shutting the sockets down wakes the reader's
    // poll and lets the host see end of file.
    void Shutdown() {
        closed_.store(true);
        for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    bool Closed() const { return closed_.load(); }

  private:
    // Each recv takes one record of up to 64 KiB from pipe 0, records it as pipe 0 and hands it to
    // the device, which may answer through this link. The loop ends on Shutdown, on the host
    // closing pipe 0 or on a read error; closed_ is then set so Reap drops the link.
    void ReadCommands(Device* device) {
        std::array<uint8_t, 65536> buffer{};
        while (!closed_.load()) {
            pollfd p{fds_[0], POLLIN, 0};
            const int rc = poll(&p, 1, kPollStepMs);
            if (rc == 0 || (rc < 0 && errno == EINTR)) continue;
            // A poll error other than EINTR becomes n = -1 and ends the loop like a close.
            const ssize_t n = rc > 0 ? recv(fds_[0], buffer.data(), buffer.size(), 0) : -1;
            if (n <= 0) break;  // the host closed the pipe: the open has ended
            if (recorder_ != nullptr) {
                recorder_->Record(
                    0, std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            }
            device->OnHostWrite(
                *this, std::span<const uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
        }
        closed_.store(true);
    }

    // Indexed by pipe number as sent in each connection's hello.
    std::array<int, kPipes> fds_;
    std::array<std::mutex, kPipes> send_mutex_;
    // Set by Shutdown or by the reader's exit, never cleared.
    std::atomic<bool> closed_{false};
    std::thread reader_;
    TrafficRecorder* recorder_;  // the simulator's, outlives every link
};

}  // namespace

// State shared by the acceptor thread and callers: links, pending and listen_fd change only under
// mutex, and stopping is the acceptor's stop signal.
struct Simulator::Impl {
    Options options;
    std::unique_ptr<TrafficRecorder> recorder;  // set once, under mutex
    std::unique_ptr<Device> device;
    std::string path;
    int listen_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;  // links, pending and listen_fd
    std::vector<std::shared_ptr<SocketLink>> links;
    // Opens still gathering their pipes, by token; each slot holds an fd or -1 until all four
    // pipes have sent their hello.
    std::map<uint32_t, std::array<int, kPipes>> pending;

    bool Listen();
    void CloseListener();
    void AcceptLoop();
    void TakeConnection(int fd);
    void Reap();
    std::vector<std::shared_ptr<SocketLink>> LiveLinks() const;
};

// Binds the socket path and publishes the fd under the mutex; on too long a path or any socket
// error it returns false and leaves listen_fd as it was.
bool Simulator::Impl::Listen() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL copied below.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    // A leftover socket at the path is removed; any other kind of file stays and makes bind fail.
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 64) != 0) {
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    listen_fd = fd;
    return true;
}

// Removes the path first so no new host finds it, then closes half-gathered opens; complete links
// are left to the caller.
void Simulator::Impl::CloseListener() {
    std::lock_guard<std::mutex> lock(mutex);
    if (listen_fd < 0) return;
    unlink(path.c_str());
    shutdown(listen_fd, SHUT_RDWR);
    close(listen_fd);
    listen_fd = -1;
    for (auto& [token, fds] : pending) {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    pending.clear();
}

// Runs on the acceptor thread until Stop. While unplugged it only reaps and sleeps, and resumes
// once Plug publishes a new listen_fd.
void Simulator::Impl::AcceptLoop() {
    while (!stopping.load()) {
        int fd;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fd = listen_fd;
        }
        if (fd < 0) {
            Reap();
            os::SleepMs(kPollStepMs);
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, kPollStepMs);
        // Reaping on every step, timeouts included, keeps closed links from piling up.
        Reap();
        if (rc <= 0 || (p.revents & POLLIN) == 0) continue;
        const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) TakeConnection(conn);
    }
}

// Example: a hello of 02 00 00 00 07 00 00 00 files the fd as pipe 2 of token 7; once all four
// pipes of token 7 have arrived, the link is made.
void Simulator::Impl::TakeConnection(int fd) {
    std::array<uint8_t, 8> hello{};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kHelloTimeoutMs) <= 0 ||
        recv(fd, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size())) {
        close(fd);
        return;
    }
    const uint32_t pipe = GetLe32(hello.data());
    const uint32_t token = GetLe32(hello.data() + 4);
    // Token 0 is refused, and so is any pipe number of 4 or more.
    if (pipe >= kPipes || token == 0) {
        close(fd);
        return;
    }
    std::shared_ptr<SocketLink> link;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, fresh] = pending.try_emplace(token);
        if (fresh) it->second.fill(-1);
        if (it->second[pipe] >= 0) close(it->second[pipe]);  // a repeated pipe replaces the old
        it->second[pipe] = fd;
        for (int f : it->second) {
            // Still incomplete: the fd waits in pending, where CloseListener closes it if the open
            // never completes.
            if (f < 0) return;
        }
        // The link takes the recorder present now; one installed later by RecordTo does not reach
        // it.
        link = std::make_shared<SocketLink>(it->second, recorder.get());
        pending.erase(it);
        links.push_back(link);
    }
    // Started only after the link is in links, and outside the lock.
    link->StartReader(device.get());
}

// Closed links move out under the lock; dead is destroyed on return.
void Simulator::Impl::Reap() {
    std::vector<std::shared_ptr<SocketLink>> dead;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = links.begin(); it != links.end();) {
            if ((*it)->Closed()) {
                dead.push_back(std::move(*it));
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The links' destructors join their readers outside the lock.
}

// Returns a copy, so callers send without holding mutex while links change.
std::vector<std::shared_ptr<SocketLink>> Simulator::Impl::LiveLinks() const {
    std::lock_guard<std::mutex> lock(mutex);
    return links;
}

Simulator::Simulator(Options options, std::unique_ptr<Device> device)
    : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->device = std::move(device);
    const std::string dir =
        impl_->options.dir.empty() ? os::UserRuntimeDirectory() : impl_->options.dir;
    // Example: number 3 and folder D give D/ZERIK-3.
    impl_->path = dir + "/ZERIK-" + std::to_string(impl_->options.number);
    impl_->device->Attach(this);
}

Simulator::~Simulator() {
    Stop();
}

// Opens the record files in dir. Only the first successful call installs a recorder; later calls
// still return true but drop theirs.
bool Simulator::RecordTo(const std::string& dir, std::string* error) {
    auto recorder = TrafficRecorder::Create(dir, error);
    if (!recorder) return false;
    // Links made before keep running without a record.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->recorder) impl_->recorder = std::move(recorder);
    return true;
}

// Fails without starting the acceptor when the socket cannot be bound.
bool Simulator::Start() {
    if (!impl_->Listen()) return false;
    impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
    return true;
}

// The acceptor is joined before Unplug so no connection is taken after the links are shut down;
// the device is halted last.
void Simulator::Stop() {
    impl_->stopping.store(true);
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    Unplug();
    impl_->device->Halt();
}

// Hosts see every pipe closed and the path gone; each reader is joined when the last holder of its
// link lets go.
void Simulator::Unplug() {
    impl_->CloseListener();
    std::vector<std::shared_ptr<SocketLink>> links;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        links.swap(impl_->links);
    }
    for (auto& link : links) link->Shutdown();
}

// Plug on a simulator that is already listening reports success and does nothing.
bool Simulator::Plug() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->listen_fd >= 0) return true;
    }
    return impl_->Listen();
}

void Simulator::Broadcast(std::span<const uint8_t> message) {
    for (auto& link : impl_->LiveLinks()) link->SendMessage(message);
}

void Simulator::BroadcastData(int index, std::span<const uint8_t> bytes) {
    for (auto& link : impl_->LiveLinks()) link->SendData(index, bytes);
}

// Links that have closed but not yet been reaped are still in links and are not counted.
int Simulator::LinkCount() const {
    int live = 0;
    for (auto& link : impl_->LiveLinks()) live += link->Closed() ? 0 : 1;
    return live;
}

// unplug and plug are handled here; any other line goes to the device, and an empty answer from it
// means the line is unknown.
std::string Simulator::Control(const std::string& line) {
    if (line == "unplug") {
        Unplug();
        return "unplugged";
    }
    if (line == "plug") return Plug() ? "plugged" : "plug failed";
    std::string answer = impl_->device->Control(line);
    if (answer.empty()) answer = "? unknown control line\n" + ControlHelp();
    return answer;
}

std::string Simulator::ControlHelp() const {
    return "  unplug                close every connection and remove the socket\n"
           "  plug                  serve the socket again\n" +
           impl_->device->ControlHelp();
}

const std::string& Simulator::SocketPath() const {
    return impl_->path;
}

Device& Simulator::GetDevice() {
    return *impl_->device;
}

}  // namespace zerik::sim
