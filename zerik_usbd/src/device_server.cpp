/*
 * Serves one scanner's device socket over SOCK_SEQPACKET connections. Each accepted connection
 * must first send an 8-byte hello naming a pipe and a nonzero token. Connections with the same
 * token gather into an Open, which is complete once every one of its kPipeCount pipes is
 * connected. Pipe 0 records go to UsbSide::Write. Records for the other pipes come in through
 * Deliver and are sent without blocking; when a socket is full they queue in that open's backlog,
 * and the pipe stays held until the backlogs empty and ReleaseHeldPipes calls UsbSide::Resume.
 * Each turn of the event loop must call CollectPollFds, then poll, then Dispatch with the same
 * array, since polled_ maps the entries back by position.
 */
#include "device_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "zerik/protocol/byte_order.h"

namespace zerik::usbd {
namespace {

// Two little-endian 32-bit words, the pipe and then the token.
constexpr std::size_t kHelloBytes = 8;

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    // The copy includes the terminating null, so a path must be shorter than sun_path.
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Whether some server answers on the socket at `path`.
bool SomeoneListens(const sockaddr_un& addr) {
    // A successful connect means a live server. A leftover socket file with no listener refuses
    // the connection, and Listen may then remove it.
    UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    return probe.valid() &&
           connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

enum class SendResult { Sent, Full, Failed };

SendResult SendRecord(int fd, std::span<const uint8_t> record) {
    for (;;) {
        // SEQPACKET sends each record whole. MSG_DONTWAIT keeps the loop from blocking, and
        // MSG_NOSIGNAL turns a closed peer into an error (Failed) instead of a signal.
        const ssize_t n = send(fd, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return SendResult::Sent;  // a record goes whole or not at all
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::Full;
        return SendResult::Failed;
    }
}

}  // namespace

DeviceServer::DeviceServer(std::string socket_path, UsbSide* usb)
    : path_(std::move(socket_path)), usb_(usb), scratch_(65536 + 1) {}

DeviceServer::~DeviceServer() {
    Close();
}

bool DeviceServer::Listen(std::string* error) {
    sockaddr_un addr;
    if (!MakeAddress(path_, &addr)) {
        *error = "socket path too long: " + path_;
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a symlink at the path counts as "not a socket" and is
    // refused.
    if (lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = path_ + " exists and is not a socket";
            return false;
        }
        if (SomeoneListens(addr)) {
            *error = path_ + " is served by another program";
            return false;
        }
        unlink(path_.c_str());
    }
    // Non-blocking, so the accept loop in Accept ends on EAGAIN.
    UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), 64) != 0) {
        *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
        return false;
    }
    // The folder decides who may reach it: the owner, and the group of a
    // system folder (/run/zerik).
    chmod(path_.c_str(), 0660);
    listener_ = std::move(fd);
    return true;
}

void DeviceServer::Close() {
    // The file is unlinked only by a server that is listening, so Close on a server that never
    // listened leaves the path alone.
    if (listener_.valid()) {
        unlink(path_.c_str());
        listener_.Reset();
    }
    hellos_.clear();
    opens_.clear();
    polled_.clear();
    // held_ is reset without any call to UsbSide::Resume.
    held_.fill(false);
}

void DeviceServer::CollectPollFds(std::vector<pollfd>* fds) {
    // polled_ is rebuilt entry for entry alongside fds; Dispatch relies on this order.
    polled_.clear();
    if (listener_.valid()) {
        fds->push_back(pollfd{listener_.get(), POLLIN, 0});
        polled_.push_back(Polled{Polled::Kind::Listener, 0, 0});
    }
    for (std::size_t i = 0; i < hellos_.size(); ++i) {
        if (!hellos_[i].fd.valid()) continue;
        fds->push_back(pollfd{hellos_[i].fd.get(), POLLIN, 0});
        polled_.push_back(Polled{Polled::Kind::Hello, i, 0});
    }
    // An fd polled with no events still reports POLLHUP and POLLERR, so a hang-up on pipe 0 is
    // seen even while commands wait.
    const bool take_commands = usb_->CanWrite();
    for (std::size_t i = 0; i < opens_.size(); ++i) {
        Open& open = *opens_[i];
        if (open.dead) continue;
        for (int pipe = 0; pipe < kPipeCount; ++pipe) {
            if (!open.fds[pipe].valid()) continue;
            short events = 0;
            if (pipe == 0) {
                // Commands wait in the socket until the open is whole and the
                // OUT queue has room.
                if (open.complete && take_commands) events = POLLIN;
            } else {
                events = POLLIN;  // a hang-up, or a record where none may come
                // POLLOUT is asked for only while there is a backlog; otherwise a writable socket
                // would wake poll on every turn.
                if (!open.backlog[pipe].empty()) events |= POLLOUT;
            }
            fds->push_back(pollfd{open.fds[pipe].get(), events, 0});
            polled_.push_back(Polled{Polled::Kind::Pipe, i, pipe});
        }
    }
}

void DeviceServer::Dispatch(std::span<const pollfd> fds) {
    // Guards against an fds array shorter than polled_.
    const std::size_t count = std::min(fds.size(), polled_.size());
    for (std::size_t i = 0; i < count; ++i) {
        const short revents = fds[i].revents;
        if (revents == 0) continue;
        const Polled& what = polled_[i];
        switch (what.kind) {
            case Polled::Kind::Listener:
                Accept();
                break;
            case Polled::Kind::Hello:
                TakeHello(what.index);
                break;
            case Polled::Kind::Pipe: {
                // Drop only marks an open dead, and opens_ holds pointers, so this reference
                // survives both Flush and ReadPipe as well as any push_back made during the loop.
                Open& open = *opens_[what.index];
                if (open.dead) break;
                // The backlog drains before reading. dead is checked again because Flush may have
                // dropped the open.
                if ((revents & POLLOUT) != 0) Flush(open, what.pipe);
                if (!open.dead && (revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ReadPipe(open, what.pipe);
                }
                break;
            }
        }
    }
    polled_.clear();
    // Erasing is delayed until after the loop, because the indices in polled_ would shift.
    // ReleaseHeldPipes then sees only live backlogs.
    Sweep();
    ReleaseHeldPipes();
}

void DeviceServer::Accept() {
    for (;;) {
        // Accepts until EAGAIN, since a single poll wakeup may stand for several waiting
        // connections.
        UniqueFd fd(accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd.valid()) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: no more waiting; other errors: the next poll tries again
        }
        // Counted before the new fd is stored, so at most kMaxConnections are kept; connection
        // kMaxConnections+1 is refused.
        if (ConnectionCount() >= kMaxConnections) {
            Log(LogLevel::Warning, "%s: too many connections, one refused", path_.c_str());
            continue;
        }
        hellos_.push_back(Hello{std::move(fd), Clock::now() + kHelloTimeout});
    }
}

void DeviceServer::TakeHello(std::size_t index) {
    // Moved out of its entry. Every path except the EAGAIN one leaves the entry invalid, and Sweep
    // then erases it.
    UniqueFd fd = std::move(hellos_[index].fd);
    uint8_t hello[kHelloBytes];
    ssize_t n;
    do {
        // With MSG_TRUNC, n is the record's real length, so a record longer than 8 bytes gives n >
        // 8 and is refused. n == 0 is a close and is not logged.
        n = recv(fd.get(), hello, sizeof hello, MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        hellos_[index].fd = std::move(fd);  // woken without a record: wait on
        return;
    }
    if (n != static_cast<ssize_t>(kHelloBytes)) {
        if (n != 0)
            Log(LogLevel::Warning, "%s: a connection without a valid hello closed", path_.c_str());
        return;
    }
    // Bytes 02 00 00 00 78 56 34 12 give pipe 2 with token 0x12345678.
    const uint32_t pipe = LoadLe32(hello);
    const uint32_t token = LoadLe32(hello + 4);
    if (pipe >= kPipeCount || token == 0) {
        Log(LogLevel::Warning, "%s: hello for pipe %u with token %08x refused", path_.c_str(), pipe,
            token);
        return;
    }
    // Dead opens are skipped, so a token can begin a new open while the old one waits for Sweep. A
    // new open's kOpenTimeout counts from its first pipe.
    auto it = std::find_if(opens_.begin(), opens_.end(), [token](const auto& open) {
        return !open->dead && open->token == token;
    });
    if (it == opens_.end()) {
        auto open = std::make_unique<Open>();
        open->token = token;
        open->deadline = Clock::now() + kOpenTimeout;
        opens_.push_back(std::move(open));
        it = opens_.end() - 1;
    }
    Open& open = **it;
    // A refused duplicate leaves the open as it was; only the extra connection is dropped.
    if (open.complete || open.fds[pipe].valid()) {
        Log(LogLevel::Warning, "%s: open %08x: pipe %u connected twice, refused", path_.c_str(),
            token, pipe);
        return;
    }
    open.fds[pipe] = std::move(fd);
    open.complete =
        std::all_of(open.fds.begin(), open.fds.end(), [](const UniqueFd& f) { return f.valid(); });
    if (open.complete) {
        Log(LogLevel::Info, "%s: open %08x connected (%d open)", path_.c_str(), token, OpenCount());
    }
}

void DeviceServer::ReadPipe(Open& open, int pipe) {
    ssize_t n;
    do {
        // MSG_TRUNC makes n the full record length even when the record is larger than scratch_.
        n = recv(open.fds[pipe].get(), scratch_.data(), scratch_.size(), MSG_DONTWAIT | MSG_TRUNC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        Drop(open, "connection failed");
        return;
    }
    if (n == 0) {
        Drop(open, "closed by the host");
        return;
    }
    // Any record on an IN pipe drops the whole open.
    if (pipe != 0) {
        Drop(open, "a record on an IN pipe", LogLevel::Warning);
        return;
    }
    if (static_cast<std::size_t>(n) > kCommandRecordMax) {
        Drop(open, "a pipe 0 record over 64 bytes", LogLevel::Warning);
        return;
    }
    usb_->Write(std::span<const uint8_t>(scratch_.data(), static_cast<std::size_t>(n)));
}

bool DeviceServer::Deliver(int pipe, std::span<const uint8_t> record) {
    // An open that already has a backlog gets the record queued behind it, which keeps the order.
    // An open whose send fails is dropped and does not make the result false. Example: with three
    // opens and one socket full, the record waits there, held_[pipe] becomes true and false is
    // returned.
    bool all_taken = true;
    for (auto& entry : opens_) {
        Open& open = *entry;
        if (!open.complete || open.dead) continue;
        auto& backlog = open.backlog[pipe];
        if (backlog.empty()) {
            switch (SendRecord(open.fds[pipe].get(), record)) {
                case SendResult::Sent:
                    continue;
                case SendResult::Failed:
                    Drop(open, "connection failed");
                    continue;
                case SendResult::Full:
                    break;
            }
        }
        backlog.emplace_back(record.begin(), record.end());
        all_taken = false;
    }
    if (!all_taken) held_[pipe] = true;
    return all_taken;
}

void DeviceServer::Flush(Open& open, int pipe) {
    auto& backlog = open.backlog[pipe];
    while (!backlog.empty()) {
        // Sends from the front until the backlog is empty or the socket is full, keeping the
        // record order.
        switch (SendRecord(open.fds[pipe].get(), backlog.front())) {
            case SendResult::Sent:
                backlog.pop_front();
                continue;
            case SendResult::Full:
                return;
            case SendResult::Failed:
                Drop(open, "connection failed");
                return;
        }
    }
}

void DeviceServer::Drop(Open& open, const char* why, LogLevel level) {
    Log(level, "%s: open %08x disconnected: %s", path_.c_str(), open.token, why);
    open.dead = true;
    // The open stays in opens_ until Sweep erases it; clearing its backlogs lets ReleaseHeldPipes
    // free its pipes.
    for (auto& fd : open.fds) fd.Reset();
    for (auto& backlog : open.backlog) backlog.clear();
}

void DeviceServer::Sweep() {
    const Clock::time_point now = Clock::now();
    std::erase_if(hellos_,
                  [now](const Hello& hello) { return !hello.fd.valid() || hello.deadline < now; });
    for (auto& open : opens_) {
        if (!open->complete && !open->dead && open->deadline < now) {
            Drop(*open, "its four pipes did not all connect in time", LogLevel::Warning);
        }
    }
    std::erase_if(opens_, [](const auto& open) { return open->dead; });
}

void DeviceServer::ReleaseHeldPipes() {
    // Starts at 1: Deliver holds only IN pipes. A pipe resumes only when no live open still has a
    // backlog for it.
    for (int pipe = 1; pipe < kPipeCount; ++pipe) {
        if (!held_[pipe]) continue;
        const bool waiting = std::any_of(opens_.begin(), opens_.end(), [pipe](const auto& open) {
            return !open->dead && !open->backlog[pipe].empty();
        });
        if (waiting) continue;
        held_[pipe] = false;
        usb_->Resume(pipe);
    }
}

int DeviceServer::OpenCount() const {
    return static_cast<int>(std::count_if(opens_.begin(), opens_.end(), [](const auto& open) {
        return open->complete && !open->dead;
    }));
}

std::size_t DeviceServer::ConnectionCount() const {
    // Counts every hello entry, including those whose fd was already moved out and not yet swept.
    std::size_t count = hellos_.size();
    for (const auto& open : opens_) {
        for (const auto& fd : open->fds) count += fd.valid() ? 1 : 0;
    }
    return count;
}

}  // namespace zerik::usbd
