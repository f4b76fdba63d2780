// zerik_usbd: the bridge between scanners on USB and the zerik library's
// device sockets.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bridge.h"
#include "config.h"
#include "log.h"
#include "probe.h"
#include "zerik/program_info.h"

namespace {

using zerik::usbd::Log;
using zerik::usbd::LogLevel;
using zerik::usbd::UniqueFd;

// Tells systemd (Type=notify) that the bridge is ready; nothing elsewhere.
void NotifyReady() {
    const char* socket_path = std::getenv("NOTIFY_SOCKET");
    if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socket_path);
    if (length >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socket_path, length);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    static constexpr char kReady[] = "READY=1";
    sendto(fd.get(), kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
}

// Goes to the background once the bridge is ready: the parent waits for the
// child's word on a pipe and exits with the child's verdict, so a script may
// use the device folder as soon as the command has returned.
class Detacher {
  public:
    // Forks; returns in the child (and in the caller when not detaching).
    void Detach() {
        int fds[2];
        if (pipe(fds) != 0) return;
        const pid_t child = fork();
        if (child < 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (child > 0) {
            close(fds[1]);
            char verdict = 1;
            const bool told = read(fds[0], &verdict, 1) == 1;
            std::_Exit(told && verdict == 0 ? 0 : 1);
        }
        close(fds[0]);
        ready_fd_.Reset(fds[1]);
        setsid();
    }
    void Tell(bool ok) {
        if (!ready_fd_.valid()) return;
        const char verdict = ok ? 0 : 1;
        if (write(ready_fd_.get(), &verdict, 1) != 1) return;
        ready_fd_.Reset();
    }

  private:
    UniqueFd ready_fd_;
};

int Serve(const zerik::usbd::Config& config) {
    // The stop signals are read from a descriptor the event loop polls.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    UniqueFd stop_fd(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!stop_fd.valid()) {
        Log(LogLevel::Error, "signalfd: %s", std::strerror(errno));
        return 1;
    }
    Detacher detacher;
    const bool under_systemd = std::getenv("INVOCATION_ID") != nullptr;
    if (!config.foreground && !under_systemd) detacher.Detach();

    zerik::usbd::Bridge bridge({config.dir, config.state_path, config.ids});
    std::string error;
    if (!bridge.Start(&error)) {
        Log(LogLevel::Error, "%s", error.c_str());
        detacher.Tell(false);
        return 1;
    }
    detacher.Tell(true);
    NotifyReady();
    bridge.Run(stop_fd.get());
    Log(LogLevel::Info, "stopping");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        zerik::PrintVersion("zerik_usbd");
        return 0;
    }
    zerik::usbd::Config config;
    std::string error;
    if (!zerik::usbd::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), &config,
                                       &error)) {
        std::cerr << "zerik_usbd: " << error << "\n\n" << zerik::usbd::kUsage;
        return 2;
    }
    if (config.mode == zerik::usbd::Mode::Help) {
        std::cout << zerik::usbd::kUsage;
        return 0;
    }
    if (!zerik::usbd::ReadConfigFile(&config, &error)) {
        std::cerr << "zerik_usbd: " << error << "\n";
        return 2;
    }
    zerik::usbd::ApplyDefaults(&config, [](const char* name) { return std::getenv(name); });
    if (config.verbosity > 0) zerik::usbd::SetLogLevel(LogLevel::Debug);
    switch (config.mode) {
        case zerik::usbd::Mode::Probe:
            return zerik::usbd::Probe(config.probe_target, config.ids, std::cout);
        case zerik::usbd::Mode::List: {
            zerik::usbd::DeviceNumbers numbers(config.state_path);
            if (!numbers.Load(&error)) {
                std::cerr << "zerik_usbd: " << error << "\n";
                return 1;
            }
            return zerik::usbd::List(numbers, config.ids, std::cout);
        }
        case zerik::usbd::Mode::Help:
        case zerik::usbd::Mode::Serve:
            break;
    }
    if (config.dir.empty()) {
        std::cerr << "zerik_usbd: no device folder (give --dir)\n";
        return 2;
    }
    return Serve(config);
}
