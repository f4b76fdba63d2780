// zerik_usb_emulator: the simulated scanner behind emulated USB, served by
// zerik_usbd, for scripts that would otherwise run zerik_sim:
//
//   zerik_usb_emulator --dir DIR [scanner options as zerik_sim takes them]
//
// puts one simulated scanner on an emulated USB bus (umockdev), starts
// zerik_usbd on DIR with the scanner's ids, and runs until SIGINT or
// SIGTERM. DIR/ZERIK-0 appears once the bridge serves the scanner.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "emulated_usb.h"

namespace {

constexpr char kUsage[] = "usage: zerik_usb_emulator --dir DIR [scanner options]\n";

bool PreloadLoaded() {
    return zerik::test::UsbBus::Unavailable().empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (!PreloadLoaded()) {
        // The testbed works only in a process that runs under the preload.
        setenv("LD_PRELOAD", ZERIK_UMOCKDEV_PRELOAD, 1);
        // In AddressSanitizer builds the preload comes before its runtime;
        // the caller's own options are kept.
        std::string asan_options = "verify_asan_link_order=0";
        if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr && *given != '\0') {
            asan_options = std::string(given) + ":" + asan_options;
        }
        setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::cerr << "zerik_usb_emulator: cannot run under the umockdev preload\n";
        return 2;
    }
    std::string dir;
    std::vector<std::string> scanner_options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else {
            scanner_options.push_back(arg);
        }
    }
    if (dir.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    zerik::test::UsbBus bus;
    zerik::test::EmulatedScannerSetup setup;
    setup.serial = "EMULATED0";
    setup.scanner_options = scanner_options;
    bus.Add(setup);

    const pid_t bridge = fork();
    if (bridge == 0) {
        sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
        const std::string state = dir + "/zerik_usbd.state";
        execl(ZERIK_USBD_PATH, ZERIK_USBD_PATH, "--foreground", "--config", "/dev/null", "--dir",
              dir.c_str(), "--state", state.c_str(), "--id", "1209:5a4b",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    // The bridge lets go of the device before the bus goes.
    int status = 0;
    if (bridge > 0) {
        kill(bridge, SIGTERM);
        waitpid(bridge, &status, 0);
    }
    return 0;
}
