// zerik_scan against the simulated scanner feeding a stack back to back. The goal: no page
// waits for a reader longer than reading one sheet takes, i.e. the feed never gets ahead of
// recognition by more than one sheet. Figures as counters of one run: the longest wait and
// the mean reading time (and their ratio, goal at most 1), sheets a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scan_job.h"

// posix_spawn passes this environment, so the child sees the ZERIK_ variables set before it is
// started.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The zerik_sim program with a stack in its hopper, for as long as it lives.
class StackSimulator {
  public:
    // The child is started with the stack size and writes its demo job into dir/job, which the
    // scan options below read.
    StackSimulator(const fs::path& dir, int sheets) {
        const std::vector<std::string> args = {ZERIK_SIM_PATH,         "--dir",
                                               dir.string(),           "--stack",
                                               std::to_string(sheets), "--write-demo-files",
                                               (dir / "job").string()};
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only stdin and stdout go to /dev/null; stderr stays with the benchmark.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int spawned =
            posix_spawn(&pid_, ZERIK_SIM_PATH, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start zerik_sim");
        // Waits up to 1200 polls of 50 ms, about 60 s, for the device entry to appear.
        for (int i = 0; i < 1200 && !fs::exists(dir / "ZERIK-0"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!fs::exists(dir / "ZERIK-0")) throw std::runtime_error("zerik_sim did not come up");
    }
    // The destructor runs only after the constructor succeeded, so pid_ is a started child;
    // waitpid reaps it after SIGTERM.
    ~StackSimulator() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
};

// Each iteration gets a fresh temporary folder, environment and simulator; the counters come from
// the last iteration's report.
void ScanKeepsUpWithTheFeed(benchmark::State& state) {
    const int sheets = static_cast<int>(state.range(0));
    zerik::scan::ScanReport report;
    double seconds = 0;
    for (auto _ : state) {
        // Making the folder and starting the simulator are left out of the timing.
        state.PauseTiming();
        // mkdtemp fills in the XXXXXX of the array in place.
        char pattern[] = "/tmp/zerik-scan-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        const fs::path dir = pattern;
        // Set before the simulator starts, with overwrite on; the namespace is the unique folder
        // name, so runs do not share objects.
        setenv("ZERIK_DEVICE_DIR", dir.c_str(), 1);
        setenv("ZERIK_OBJECT_NAMESPACE", dir.filename().c_str(), 1);
        setenv("ZERIK_LOG", (dir / "zerik_dll.log").c_str(), 1);
        {
            // The scope ends the simulator before its folder is removed.
            StackSimulator sim(dir, sheets);
            zerik::scan::ScanOptions options;
            options.form = dir / "job" / "form.txt";
            options.key = dir / "job" / "key.txt";
            options.job = dir / "job";
            options.out = dir / "out";
            // Never set, so the run ends only when RunScan returns.
            const std::atomic<bool> stop{false};
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            report = zerik::scan::RunScan(options, stop, nullptr);
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
        }
        // Removed before the outcome is checked, so a failed run also leaves no folder.
        fs::remove_all(dir);
        state.ResumeTiming();
        if (report.outcome != zerik::scan::ScanOutcome::Done) {
            state.SkipWithError(report.message.c_str());
            return;
        }
    }
    const double wait_ms = static_cast<double>(report.longest_wait.count());
    const double read_ms = static_cast<double>(report.mean_read.count());
    state.counters["sheets"] = report.summary.sheets;
    // Guards against dividing by a zero time.
    state.counters["sheets_per_s"] = seconds > 0 ? report.summary.sheets / seconds : 0;
    state.counters["longest_wait_ms"] = wait_ms;
    state.counters["mean_read_ms"] = read_ms;
    state.counters["longest_read_ms"] = static_cast<double>(report.longest_read.count());
    // A longest wait of 30 against a mean read of 40 gives 0.75, within the goal of at most 1.
    state.counters["wait_per_read"] = read_ms > 0 ? wait_ms / read_ms : 0;
}

// One iteration of a 40-sheet stack, timed by wall clock.
BENCHMARK(ScanKeepsUpWithTheFeed)
    ->Arg(40)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
