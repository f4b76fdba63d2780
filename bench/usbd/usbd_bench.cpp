// The bridge's cost per MB of page data. The USB side is fed from memory
// through the bridge's seam (UsbSide): each completed 32 KiB IN transfer of
// data pipe 0 goes to DeviceServer::Deliver, and when a client's socket is
// full the transfer is held until the server resumes the pipe, as the libusb
// side does. A client thread reads the records. The baseline writes the
// same records with plain blocking sends on a socket pair to the same kind
// of reader. Both count what the reader got: nothing may be dropped.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "device_server.h"
#include "log.h"
#include "raw_client.h"

namespace {

using zerik::usbd::DeviceServer;

constexpr std::size_t kRecordBytes = 32768;
constexpr int kRecordsPerPage = 64;  // 2 MiB per iteration

// Reads records from fd until `records` have come; returns the bytes read.
std::size_t ReadRecords(int fd, int records) {
    std::vector<uint8_t> buffer(65536);
    std::size_t bytes = 0;
    for (int i = 0; i < records; ++i) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        bytes += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::vector<uint8_t> Record() {
    std::vector<uint8_t> record(kRecordBytes);
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    return record;
}

void ReportBytes(benchmark::State& state, std::size_t sent, std::size_t received) {
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    state.counters["dropped_bytes"] = static_cast<double>(sent - received);
    if (sent != received) state.SkipWithError("records were dropped");
}

void BM_PlainSocketWrites(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const std::vector<uint8_t> record = Record();
    std::size_t sent = 0;
    std::size_t received = 0;
    for (auto _ : state) {
        std::size_t got = 0;
        std::thread reader([&] { got = ReadRecords(fds[1], kRecordsPerPage); });
        for (int i = 0; i < kRecordsPerPage; ++i) {
            if (send(fds[0], record.data(), record.size(), MSG_NOSIGNAL) > 0) sent += record.size();
        }
        reader.join();
        received += got;
    }
    ReportBytes(state, sent, received);
    close(fds[0]);
    close(fds[1]);
}

// The USB side from memory: no OUT traffic here, and Resume notes that the
// held transfers may go again.
class MemoryUsb : public zerik::usbd::UsbSide {
  public:
    bool Write(std::span<const uint8_t>) override { return true; }
    bool CanWrite() const override { return true; }
    void Resume(int) override { resumed = true; }
    bool resumed = false;
};

void Pump(DeviceServer& server, int timeout_ms) {
    std::vector<pollfd> fds;
    server.CollectPollFds(&fds);
    poll(fds.data(), fds.size(), timeout_ms);
    server.Dispatch(fds);
}

void BM_BridgeDelivery(benchmark::State& state) {
    zerik::usbd::SetLogLevel(zerik::usbd::LogLevel::Warning);  // no line per open
    char pattern[] = "/tmp/zerik-usbd-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    MemoryUsb usb;
    DeviceServer server(dir + "/ZERIK-0", &usb);
    std::string error;
    if (!server.Listen(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    zerik::test::RawOpen client(server.path(), 1);
    while (server.OpenCount() == 0) Pump(server, 10);
    const std::vector<uint8_t> record = Record();
    std::size_t sent = 0;
    std::size_t received = 0;
    for (auto _ : state) {
        std::size_t got = 0;
        std::thread reader([&] { got = ReadRecords(client.fd(2), kRecordsPerPage); });
        for (int i = 0; i < kRecordsPerPage; ++i) {
            // A held pipe takes no transfer until the client has made room.
            while (server.Held(2)) Pump(server, -1);
            server.Deliver(2, record);
            sent += record.size();
        }
        while (server.Held(2)) Pump(server, -1);
        reader.join();
        received += got;
    }
    ReportBytes(state, sent, received);
    server.Close();
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_PlainSocketWrites)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BridgeDelivery)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
