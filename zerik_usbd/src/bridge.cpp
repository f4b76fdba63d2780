/*
 * Runs the daemon's single-threaded loop that turns attached USB scanners into device sockets.
 * Start takes the folder lock and registers a hotplug callback, which only queues notices holding
 * a device reference. Run polls the stop fd, libusb's fds and every server's sockets, dispatches
 * socket traffic, then lets libusb deliver completions and hotplug events and acts on the queued
 * notices. Arrive opens a wanted scanner and gives it a stable number and a DeviceServer at
 * dir/ZERIK-n; Retire closes that server and parks the scanner in retiring_ until it is idle.
 */
#include "bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "usb_device_info.h"

namespace zerik::usbd {
namespace {

// Longest poll wait when libusb has no earlier timeout pending.
constexpr int kIdlePollMs = 200;
// How long a leaving scanner's cancelled transfers may take at shutdown.
constexpr std::chrono::milliseconds kShutdownGrace{1000};

}  // namespace

// The flock lasts as long as the returned fd stays open, so the caller must keep it; an existing
// folder is used as it is, with its mode unchanged.
UniqueFd LockDeviceFolder(const std::string& dir, std::string* error) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "cannot create " + dir + ": " + std::strerror(errno);
        return UniqueFd();
    }
    const std::string path = dir + "/.zerik_usbd.lock";
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    // LOCK_NB makes a second bridge fail at once instead of waiting.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        *error = errno == EWOULDBLOCK ? "another zerik_usbd already serves " + dir
                                      : "cannot lock " + path + ": " + std::strerror(errno);
        return UniqueFd();
    }
    return fd;
}

Bridge::Bridge(BridgeOptions options)
    : options_(std::move(options)), numbers_(options_.state_path) {}

Bridge::~Bridge() {
    // No libusb context means Start never got that far, so nothing was served.
    if (context_ == nullptr) return;
    if (hotplug_registered_) libusb_hotplug_deregister_callback(context_, hotplug_);
    for (auto& served : served_) Retire(*served, "the bridge stops");
    // Events are pumped in 50 ms steps until every retiring scanner reports Idle or the grace time
    // runs out.
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    while (!retiring_.empty() && std::chrono::steady_clock::now() < deadline) {
        timeval step{0, 50000};
        libusb_handle_events_timeout_completed(context_, &step, nullptr);
        std::erase_if(retiring_, [](const auto& usb) { return usb->Idle(); });
    }
    // Transfers that never came back cannot be freed; their handles are left open.
    for (auto& usb : retiring_) static_cast<void>(usb.release());
    // Notices queued but never taken still hold a device reference.
    for (auto& notice : notices_) libusb_unref_device(notice.device);
    libusb_exit(context_);
}

bool Bridge::Start(std::string* error) {
    // The lock comes first, so a second bridge on the same folder stops before touching libusb.
    lock_ = LockDeviceFolder(options_.dir, error);
    if (!lock_.valid()) return false;
    std::string state_error;
    // An unreadable numbering state is only a warning.
    if (!numbers_.Load(&state_error)) Log(LogLevel::Warning, "%s", state_error.c_str());
    const int rc = libusb_init(&context_);
    if (rc != 0) {
        *error = std::string("libusb: ") + libusb_strerror(rc);
        // Cleared so the destructor skips libusb cleanup for a context that never came up.
        context_ = nullptr;
        return false;
    }
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
        *error = "libusb has no hotplug support here";
        return false;
    }
    // The bridge still starts with no ids; Wanted then refuses every device.
    if (options_.ids.empty()) {
        Log(LogLevel::Warning,
            "no scanner ids configured (--id VID:PID or the config file): nothing to serve");
    }
    // LIBUSB_HOTPLUG_ENUMERATE reports devices already attached as arrivals during registration,
    // so they take the same notice path; the callback keeps this, so the bridge must stay where it
    // is.
    const int hotplug = libusb_hotplug_register_callback(
        context_,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, this, &hotplug_);
    if (hotplug != 0) {
        *error = std::string("hotplug watch: ") + libusb_strerror(hotplug);
        return false;
    }
    hotplug_registered_ = true;
    Log(LogLevel::Info, "serving device paths in %s", options_.dir.c_str());
    return true;
}

// Runs inside libusb event handling; the reference taken here keeps the device valid until
// TakeNotices drops it, and returning 0 keeps the callback registered.
int LIBUSB_CALL Bridge::OnHotplug(libusb_context*, libusb_device* device,
                                  libusb_hotplug_event event, void* user) {
    // Opening a device is not done inside the callback: noted, taken after.
    auto* bridge = static_cast<Bridge*>(user);
    bridge->notices_.push_back(
        Notice{libusb_ref_device(device), event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED});
    return 0;
}

bool Bridge::Wanted(libusb_device* device) const {
    const std::optional<UsbIds> ids = IdsOf(device);
    return ids && std::find(options_.ids.begin(), options_.ids.end(), *ids) != options_.ids.end();
}

void Bridge::TakeNotices() {
    while (!notices_.empty()) {
        // Copied and popped first; each notice's reference is dropped after handling, and Served
        // takes its own.
        const Notice notice = notices_.front();
        notices_.pop_front();
        if (notice.arrived) {
            Arrive(notice.device);
        } else {
            Leave(notice.device);
        }
        libusb_unref_device(notice.device);
    }
}

void Bridge::Arrive(libusb_device* device) {
    if (!Wanted(device)) return;  // never touched: not ours
    for (const auto& served : served_) {
        // A device already served, e.g. reported both by enumeration and by an arrival, is not
        // opened twice.
        if (served->device == device) return;
    }
    const UsbIds ids = *IdsOf(device);
    const std::string port = PortPathOf(device);
    const std::string ids_text = IdsText(ids.first, ids.second);
    const std::optional<InterfaceShape> shape = ShapeOf(device);
    // Remains the reason when the device has no shape; PipesOf may replace it.
    std::string problem = "no interface 0";
    const std::optional<PipeLayout> pipes = shape ? PipesOf(*shape, &problem) : std::nullopt;
    if (!pipes) {
        Log(LogLevel::Error, "%s at %s not served: %s (%s)", ids_text.c_str(), port.c_str(),
            problem.c_str(), shape ? Describe(*shape).c_str() : "no configuration");
        return;
    }
    std::string error;
    std::unique_ptr<UsbScanner> usb = UsbScanner::Open(device, *pipes, &error);
    if (!usb) {
        Log(LogLevel::Error, "%s at %s not served: %s", ids_text.c_str(), port.c_str(),
            error.c_str());
        return;
    }
    Identity identity{ids.first, ids.second, SerialOf(usb->handle()), port};
    std::string state_error;
    const int number = numbers_.NumberFor(identity, &state_error);
    if (!state_error.empty()) Log(LogLevel::Warning, "%s", state_error.c_str());
    // A negative number means no number is free; a state error on its own is only logged.
    if (number < 0) {
        Log(LogLevel::Error, "%s at %s not served: all 100 device numbers are taken",
            ids_text.c_str(), port.c_str());
        return;
    }
    auto server = std::make_unique<DeviceServer>(options_.dir + "/ZERIK-" + std::to_string(number),
                                                 usb.get());
    // On failure usb and server are dropped on return, and the scanner stays unserved until it
    // arrives again.
    if (!server->Listen(&error)) {
        Log(LogLevel::Error, "%s at %s not served: %s", ids_text.c_str(), port.c_str(),
            error.c_str());
        return;
    }
    // The scanner starts only once its socket listens, and is handed the server it works with.
    usb->Start(server.get());
    Log(LogLevel::Info, "ZERIK-%d: %s serial \"%s\" at %s ready", number, ids_text.c_str(),
        identity.serial.c_str(), port.c_str());
    served_.push_back(std::make_unique<Served>(
        Served{libusb_ref_device(device), identity, number, std::move(usb), std::move(server)}));
}

// The sweep also removes entries retired earlier.
void Bridge::Leave(libusb_device* device) {
    for (auto& served : served_) {
        if (served->device == device) Retire(*served, "removed");
    }
    std::erase_if(served_, [](const auto& served) { return served->usb == nullptr; });
}

// Idempotent, as a retired entry has a null usb. The server goes first so hosts see an unplug,
// then the scanner stops and moves to retiring_, outliving its server until Idle.
void Bridge::Retire(Served& served, const char* why) {
    if (served.usb == nullptr) return;
    Log(LogLevel::Info, "ZERIK-%d: scanner %s", served.number, why);
    served.server->Close();  // socket gone and every connection closed: an unplug
    served.usb->Stop();
    retiring_.push_back(std::move(served.usb));
    served.server.reset();
    libusb_unref_device(served.device);
    served.device = nullptr;
}

void Bridge::HandleUsbEvents() {
    timeval no_wait{0, 0};
    // Zero timeout: only what is already pending runs, OnHotplug and transfer completions
    // included, so their notices are taken right after.
    libusb_handle_events_timeout_completed(context_, &no_wait, nullptr);
    TakeNotices();
    for (auto& served : served_) {
        // A scanner that reports itself gone is retired here even without a hotplug leave.
        if (served->usb != nullptr && served->usb->gone()) Retire(*served, "disconnected");
    }
    std::erase_if(served_, [](const auto& served) { return served->usb == nullptr; });
    std::erase_if(retiring_, [](const auto& usb) { return usb->Idle(); });
}

void Bridge::Run(int stop_fd) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> firsts;  // each server's first entry in fds
    for (;;) {
        // Rebuilt on every pass, as libusb's fds and the set of servers change.
        fds.clear();
        firsts.clear();
        fds.push_back(pollfd{stop_fd, POLLIN, 0});
        const libusb_pollfd** usb_fds = libusb_get_pollfds(context_);
        if (usb_fds != nullptr) {
            for (const libusb_pollfd** p = usb_fds; *p != nullptr; ++p) {
                fds.push_back(pollfd{(*p)->fd, (*p)->events, 0});
            }
            libusb_free_pollfds(usb_fds);
        }
        for (auto& served : served_) {
            firsts.push_back(fds.size());
            served->server->CollectPollFds(&fds);
        }
        int timeout_ms = kIdlePollMs;
        timeval next{};
        // Example: libusb due in 2.5 ms gives 0 * 1000 + 2 + 1 = 3 ms; the extra millisecond keeps
        // poll from waking just before the timeout.
        if (libusb_get_next_timeout(context_, &next) == 1) {
            timeout_ms = std::min<int>(
                timeout_ms, static_cast<int>(next.tv_sec * 1000 + next.tv_usec / 1000 + 1));
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
            Log(LogLevel::Error, "poll: %s", std::strerror(errno));
            return;
        }
        // A readable stop fd ends the loop before any dispatch; the destructor then retires the
        // scanners.
        if ((fds[0].revents & POLLIN) != 0) return;
        // The sockets first: the USB events below may take a server away.
        for (std::size_t i = 0; i < served_.size(); ++i) {
            // Example: stop fd at 0, two libusb fds at 1 and 2, server A with entries 3 and 4,
            // server B from 5: A gets [3, 5) and B gets [5, end).
            const std::size_t end = i + 1 < firsts.size() ? firsts[i + 1] : fds.size();
            served_[i]->server->Dispatch(
                std::span<const pollfd>(fds.data() + firsts[i], end - firsts[i]));
        }
        HandleUsbEvents();
    }
}

}  // namespace zerik::usbd
