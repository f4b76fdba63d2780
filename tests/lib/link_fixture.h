// Test support for the command side: a device context linked to an
// in-process device with only its message receiver running (no monitor), a
// scripted device that records packets and answers from a table, and a log
// sink that keeps every line.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "captured_log.h"
#include "command.h"
#include "context.h"
#include "sim_fixture.h"
#include "transport.h"
#include "wire_bytes.h"
#include "zerik_sim/simulator.h"

namespace zerik::test {

inline std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// A 64-byte message starting with the given bytes.
inline Bytes Msg(std::initializer_list<uint8_t> head) {
    Bytes msg(head);
    msg.resize(64, 0);
    return msg;
}

// A device that answers the loop-back test and otherwise gives, for each
// packet, the next entry of its reply table (possibly no message at all);
// every packet is recorded.
class ScriptedDevice : public sim::Device {
  public:
    void Attach(sim::Host* host) override { host_ = host; }
    void OnHostWrite(sim::Link& from, std::span<const uint8_t> bytes) override {
        if (IsLoopBackProbe(bytes)) {
            from.SendMessage(LoopBackAnswer());
            return;
        }
        std::vector<Bytes> replies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            packets_.emplace_back(bytes.begin(), bytes.end());
            if (!replies_.empty()) {
                replies = std::move(replies_.front());
                replies_.pop_front();
            }
        }
        for (const Bytes& reply : replies) from.SendMessage(reply);
    }
    std::string Control(const std::string&) override { return std::string(); }
    std::string ControlHelp() const override { return std::string(); }

    // The messages that answer the next packet (none: the packet goes unanswered).
    void Answer(std::vector<Bytes> messages) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_.push_back(std::move(messages));
    }
    std::vector<Bytes> Packets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return packets_;
    }
    sim::Host* host() const { return host_; }

  private:
    mutable std::mutex mutex_;
    sim::Host* host_ = nullptr;
    std::deque<std::vector<Bytes>> replies_;
    std::vector<Bytes> packets_;
};

// A context linked to device path `number` of the test's folder, with its
// message receiver running; no monitor, so the test decides `Connected`.
class LinkFixture : public SimFixture {
  protected:
    void SetUp() override {
        SimFixture::SetUp();
        CapturedLog::Instance().Clear();
    }

    void TearDown() override {
        if (dev_ != nullptr) {
            RequestStop(dev_);
            AwaitStop(dev_, kNoPollLimit, 10);
            ReleaseContext(dev_);
            dev_ = nullptr;
        }
        sim_.reset();
        SimFixture::TearDown();
    }

    // Serves `device` and links a fresh context to it.
    void Link(std::unique_ptr<sim::Device> device, int number = 0) {
        sim_ = std::make_unique<sim::Simulator>(sim::Options{dir(), number}, std::move(device));
        ASSERT_TRUE(sim_->Start());
        dev_ = CreateContext(CapturedLog::Sink);
        ASSERT_NE(dev_, nullptr);
        dev_->SetDriver(driver::OpenDevice(number));
        ASSERT_NE(dev_->Driver(), nullptr);
        ASSERT_TRUE(WaitFor([this] { return sim_->LinkCount() == 1; }));
        dev_->Connected.store(1);
        ASSERT_TRUE(StartWorker(dev_, WorkerId::MsgRx));
    }

    ScriptedDevice& LinkScripted() {
        auto device = std::make_unique<ScriptedDevice>();
        ScriptedDevice* raw = device.get();
        Link(std::move(device));
        return *raw;
    }

    DeviceContext* dev_ = nullptr;
    std::unique_ptr<sim::Simulator> sim_;
};

}  // namespace zerik::test
