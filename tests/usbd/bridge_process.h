// Test support: the zerik_usbd program in a process of its own, its log
// (standard error) in a file, stopped with SIGTERM at the end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace zerik::test {

class BridgeProcess {
  public:
    // Standard output goes to `out_path`.
    BridgeProcess(const std::vector<std::string>& args, std::string log_path,
                  const std::string& out_path = "/dev/null")
        : log_path_(std::move(log_path)) {
        pid_ = fork();
        if (pid_ == 0) {
            if (std::freopen(log_path_.c_str(), "a", stderr) == nullptr) _exit(127);
            if (std::freopen(out_path.c_str(), "w", stdout) == nullptr) _exit(127);
            std::vector<char*> argv{const_cast<char*>(ZERIK_USBD_PATH)};
            for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(ZERIK_USBD_PATH, argv.data());
            _exit(127);
        }
    }
    ~BridgeProcess() { Stop(); }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    // Stops the bridge (before the emulated bus goes: libusb must let go of
    // the devices first) and returns its exit status.
    int Stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }
    // Waits for the program to end by itself; its exit status, or -1.
    int Wait(std::chrono::milliseconds timeout) {
        if (pid_ <= 0) return status_;
        if (!WaitFor([this] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout)) {
            return -1;
        }
        pid_ = -1;
        return status_;
    }
    std::string Log() const { return ReadFile(log_path_); }

  private:
    std::string log_path_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs zerik_usbd to its end (a --probe or a --list); its exit status and
// standard output.
struct Outcome {
    int status;
    std::string out;
};
inline Outcome RunUsbd(const std::vector<std::string>& args, const std::string& dir) {
    const std::string out_path = dir + "/usbd.out";
    BridgeProcess program(args, dir + "/usbd.err", out_path);
    const int status = program.Wait(std::chrono::milliseconds(30000));
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out_path)};
    if (outcome.status < 0) outcome.out += "\n(did not end; standard error: " + program.Log() + ")";
    return outcome;
}

}  // namespace zerik::test
