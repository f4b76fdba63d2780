// The simulated scanner's model: what its controller answers on the command
// pipe, and the faults a control line can inject.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zerik_sim/command_log.h"
#include "zerik_sim/dsp_memory.h"
#include "zerik_sim/flash_chip.h"
#include "zerik_sim/page_stream.h"
#include "zerik_sim/register_file.h"
#include "zerik_sim/scan_engine.h"
#include "zerik_sim/simulator.h"

namespace zerik::sim {

enum class PipeTestAnswer { Right, OneWrongByte, Silent, Short };

// How the DSPs come up when the scanner powers on.
enum class DspPowerUp { Running, Stopped, Dsp1Stopped };

using Message = std::array<uint8_t, 64>;

class Scanner : public Device {
  public:
    static constexpr uint16_t kDefaultFirmwareVersion = 0x0105;
    static constexpr uint32_t kDefaultLateReplyMs = 1500;

    explicit Scanner(Host* host = nullptr);

    // Takes the zerik_sim options it knows; false with *error for a bad one.
    bool Configure(const std::vector<std::string>& args, std::string* error);

    void Attach(Host* host) override {
        host_ = host;
        scan_.Attach(host);
    }
    void OnHostWrite(Link& from, std::span<const uint8_t> bytes) override;
    std::string Control(const std::string& line) override;
    std::string ControlHelp() const override;
    void Halt() override { scan_.Halt(); }

    // The parts the scanner is made of, for the console and for tests that
    // look inside the device: the configuration flash behind the controller
    // (also read by the commands that copy flash contents into the DSPs), the
    // scan side (paper feed, settings, peripherals, table copies), the
    // controller's register file, the two DSPs' memories and the controller's
    // record of the command pipe.
    FlashChip& Flash() { return flash_; }
    ScanEngine& Engine() { return scan_; }
    const RegisterFile& Registers() const { return registers_; }
    const Dsp& DspMemory(int number) const { return dsps_.at(static_cast<std::size_t>(number)); }
    const CommandLog& Commands() const { return command_log_; }

    // Sends one page to every open link (see page_stream.h).
    void StreamPage(const PagePlan& plan);

  private:
    void AnswerPipeTest(Link& from);
    // Builds the reply of one command; false when the command has none.
    bool Serve(std::span<const uint8_t> packet, Message* reply);
    void ReadRegisters(std::span<const uint8_t> payload, Message* reply);
    void WriteRegisters(std::span<const uint8_t> payload, Message* reply);
    void WriteRegister(uint16_t address, uint8_t value);
    void ReadDsp(std::span<const uint8_t> payload, Message* reply);
    void WriteDsp(std::span<const uint8_t> payload, Message* reply);
    // Sends a reply through the injected faults (drop, delay, a trailing report).
    void SendReply(Link& from, const Message& reply);
    void PowerUp();
    DeviceParts ScanParts();
    std::string InjectReport(std::istringstream& in);
    std::string SetFault(const std::string& word, std::istringstream& in);

    mutable std::mutex mutex_;
    Host* host_;
    PipeTestAnswer pipe_test_answer_ = PipeTestAnswer::Right;

    // Device state.
    int dev_type_ = 1;
    uint8_t machine_state_ = 0;
    DspPowerUp dsp_power_up_ = DspPowerUp::Running;
    uint16_t firmware_version_ = kDefaultFirmwareVersion;
    std::array<Dsp, 2> dsps_{Dsp(0), Dsp(1)};
    RegisterFile registers_;
    FlashChip flash_;
    CommandLog command_log_;

    // Injected faults on the next replies.
    int drop_replies_ = 0;  // < 0: every reply
    int delay_replies_ = 0;
    uint32_t delay_ms_ = 0;
    bool trail_report_ = false;

    // Last: its feed thread works on the state above until it is joined.
    ScanEngine scan_;
};

}  // namespace zerik::sim
