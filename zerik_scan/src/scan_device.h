// The scanner as the operator's program drives it, through the library's C interface only:
// open, prepare the DSPs from a job folder, feed batches of sheets and learn how each ended
// from the log lines the library passes on, sort, imprint and show counts on the LCD.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "zerik_dll.h"

namespace zerik::scan {

// Why a feed ended.
enum class FeedEnd {
    Counted,      // every sheet asked for was fed
    HopperEmpty,  // the paper pick timed out: no sheet left
    Fault,        // another paper fault; FeedResult::fault says which
    Unplugged,    // the scanner went away
    Stopped,      // the operator stopped it
    Silent,       // the scanner stopped answering or reporting
};

struct FeedResult {
    FeedEnd end = FeedEnd::Counted;
    int fault = 0;   // the device's fault code, for Fault and HopperEmpty
    int sheets = 0;  // scan ends the device reported during the feed
};

// The device's fault codes in plain words.
std::string FaultWords(int code);

class ScanDevice {
  public:
    // Opens the first scanner the library finds. The library's log lines are appended to
    // log_path. Only one device is open at a time in a process: the library's log function
    // has no user value. Nothing when no scanner answers, with the reason in *error.
    static std::unique_ptr<ScanDevice> Open(const std::filesystem::path& log_path,
                                            std::string* error);
    ~ScanDevice();
    ScanDevice(const ScanDevice&) = delete;
    ScanDevice& operator=(const ScanDevice&) = delete;

    DeviceContext* context() const { return dev_; }

    enum class Prepared { Ready, Refused, JobFileProblem };
    // One layer at 200 dpi, as the recognition reads pages, then the shading tables,
    // positions and stop values of `folder` loaded as the console's w does. Refused when
    // the scanner did not take the settings, JobFileProblem when a file is missing or bad;
    // the reason in *error.
    Prepared Prepare(const std::filesystem::path& folder, std::string* error);

    // Registers the page handler, with an allocator of our own.
    void SetPageHandler(PageHandlerFunc handler, void* user);

    // Feeds up to `count` sheets (1..255) and waits until the device has ended the feed and
    // is ready for the next start. Once should_stop() is true it stops the feed; the sheet
    // under way may come out cut short.
    FeedResult Feed(int count, const std::function<bool()>& should_stop);

    // The sorter, the imprinter and the LCD; the library's status codes.
    int32_t Sort(bool review);
    int32_t Imprint(const std::string& text);
    int32_t ShowOnLcd(int line, const std::string& text);

  private:
    explicit ScanDevice(DeviceContext* dev) : dev_(dev) {}
    bool WaitReady(int timeout_ms);

    DeviceContext* dev_;
};

}  // namespace zerik::scan
