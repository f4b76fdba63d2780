// Test support: a private folder per test with the device directory and the
// log file in it, in-process simulated scanners, and the log read back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gbk_text.h"
#include "log.h"
#include "sim_program.h"
#include "zerik/base/platform.h"
#include "zerik_sim/simulator.h"

namespace zerik::test {

class SimFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/zerik-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Named mutexes of this test's own: tests running at once do not
        // wait for each other's exchanges.
        setenv("ZERIK_OBJECT_NAMESPACE", std::filesystem::path(dir_).filename().c_str(), 1);
        setenv("ZERIK_DEVICE_DIR", dir_.c_str(), 1);
        setenv("ZERIK_LOG", LogPath().c_str(), 1);
        ReopenLogFile();
    }

    void TearDown() override {
        sims_.clear();
        ReopenLogFile();
        for (const char* name : {"MsgMutex", "PListMutex", "LogMutex"})
            os::NamedMutex::Remove(name);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Starts a simulated scanner on device path `number`; extra options as
    // on the zerik_sim command line.
    sim::Simulator& StartSim(int number = 0, const std::vector<std::string>& options = {}) {
        std::string error;
        auto device = sim::MakeScanner(options, &error);
        EXPECT_NE(device, nullptr) << error;
        sims_.push_back(
            std::make_unique<sim::Simulator>(sim::Options{dir_, number}, std::move(device)));
        EXPECT_TRUE(sims_.back()->Start());
        return *sims_.back();
    }

    std::string LogPath() const { return dir_ + "/zerik_dll.log"; }
    std::string Log() const { return ReadFile(LogPath()); }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::vector<std::unique_ptr<sim::Simulator>> sims_;
};

}  // namespace zerik::test
