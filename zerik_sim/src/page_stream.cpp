/*
 * Builds simulated pages and pushes them to a Host. A page is a start marker, a generated data
 * pattern, an end marker and zero trailer bytes. ParsePagePlan turns the words of a page control
 * line into a PagePlan. PageTransfers builds the whole stream for that plan and cuts it into
 * transfer buffers. SendPage broadcasts those buffers on the plan's pipe, framed by scan-start and
 * scan-end event messages when the plan asks for them. StreamPage joins the last two steps, and
 * the scan engine uses PageMarkerBytes and ScanEventMessage to build its own pages.
 */
#include "zerik_sim/page_stream.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>

#include "zerik/protocol/byte_order.h"
#include "zerik/protocol/page.h"
#include "zerik/protocol/reports.h"

namespace zerik::sim {
namespace {

// Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. The whole text must be consumed,
// so "12x" fails. Empty text makes stoul throw, which returns false. A leading minus wraps to a
// huge unsigned value, which the max check then rejects.
bool ParseNumber(const std::string& text, uint32_t max, uint32_t* out) {
    try {
        std::size_t used = 0;
        const unsigned long value = std::stoul(text, &used, 0);
        if (used != text.size() || value > max) return false;
        *out = static_cast<uint32_t>(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// The result is truncated to 8 bits. For example, page 1 gives 13, 20, 27 for i = 0, 1, 2, and
// byte 0 of page 2 is 26.
uint8_t PageDataByte(uint8_t page_no, uint32_t i) {
    // Neighbouring bytes differ by a constant, which no marker does.
    return static_cast<uint8_t>(i * 7u + page_no * 13u);
}

// The four magic words are stored little-endian at the front, then the type, page, layer and dpi
// at their protocol offsets. Every byte not written stays zero.
std::array<uint8_t, protocol::kMarkerSize> PageMarkerBytes(uint16_t type, uint8_t page_no,
                                                           uint8_t layer, uint16_t dpi) {
    std::array<uint8_t, protocol::kMarkerSize> marker{};
    for (std::size_t i = 0; i < 4; ++i) StoreLe16(marker.data() + 2 * i, protocol::kMarkerMagic[i]);
    StoreLe16(marker.data() + protocol::kMarkerTypeOffset, type);
    marker[protocol::kMarkerPageOffset] = page_no;
    marker[protocol::kMarkerLayerOffset] = layer;
    StoreLe16(marker.data() + protocol::kMarkerDpiOffset, dpi);
    return marker;
}

// The code word puts the page number in the high byte and the event in the low byte, so page 3
// with event 0x01 gives 0x0301. The other 64 bytes are zero apart from the report id, dpi and
// layer.
std::array<uint8_t, 64> ScanEventMessage(uint8_t event, uint8_t page_no, uint16_t dpi,
                                         uint8_t layer) {
    std::array<uint8_t, 64> message{};
    message[0] = protocol::report::kScanEvent;
    uint8_t* words = message.data() + protocol::kReportWordOffset;
    StoreLe16(words + 2 * protocol::kReportCodeWord, static_cast<uint16_t>(page_no << 8 | event));
    StoreLe16(words + 2 * protocol::kReportDpiWord, dpi);
    StoreLe16(words + 2 * protocol::kReportLayerWord, layer);
    return message;
}

std::vector<std::vector<uint8_t>> PageTransfers(const PagePlan& plan) {
    std::vector<uint8_t> stream;
    // The reserve is the exact final stream size, so the appends below never reallocate.
    stream.reserve(2 * protocol::kMarkerSize + plan.data_bytes + plan.trailer_bytes);
    const auto start =
        PageMarkerBytes(protocol::kMarkerPageStart, plan.page_no, plan.layer, plan.dpi);
    stream.insert(stream.end(), start.begin(), start.end());
    for (uint32_t i = 0; i < plan.data_bytes; ++i) {
        stream.push_back(PageDataByte(plan.page_no, i));
    }
    const auto end = PageMarkerBytes(protocol::kMarkerPageEnd, plan.page_no, plan.layer, plan.dpi);
    stream.insert(stream.end(), end.begin(), end.end());
    // The trailer follows the end marker as plain zero bytes.
    stream.insert(stream.end(), plan.trailer_bytes, 0);

    std::vector<std::vector<uint8_t>> transfers;
    std::size_t pos = 0;
    std::size_t next_size = 0;
    // Transfer sizes are taken from plan.transfers in order, and its last entry repeats. Without a
    // list, each transfer is kMaxTransfer. The final transfer is whatever remains. For example,
    // transfers=100,50 on a 300-byte stream gives 100, 50, 50, 50 and 50.
    while (pos < stream.size()) {
        uint32_t size = protocol::kMaxTransfer;
        if (!plan.transfers.empty()) {
            size = plan.transfers[std::min(next_size, plan.transfers.size() - 1)];
            ++next_size;
        }
        // The clamp turns a 0 into 1 and caps oversized entries at kMaxTransfer.
        size = std::clamp<uint32_t>(size, 1, protocol::kMaxTransfer);
        const std::size_t take = std::min<std::size_t>(size, stream.size() - pos);
        transfers.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                               stream.begin() + static_cast<std::ptrdiff_t>(pos + take));
        pos += take;
    }
    return transfers;
}

// The started event goes before the first transfer and the ended event after the last. Each
// transfer goes on plan.pipe in list order.
void SendPage(Host& host, const PagePlan& plan,
              const std::vector<std::vector<uint8_t>>& transfers) {
    if (plan.events) {
        host.Broadcast(
            ScanEventMessage(protocol::event::kScanStarted, plan.page_no, plan.dpi, plan.layer));
    }
    for (const std::vector<uint8_t>& transfer : transfers) host.BroadcastData(plan.pipe, transfer);
    if (plan.events) {
        host.Broadcast(
            ScanEventMessage(protocol::event::kScanEnded, plan.page_no, plan.dpi, plan.layer));
    }
}

void StreamPage(Host& host, const PagePlan& plan) {
    SendPage(host, plan, PageTransfers(plan));
}

// Each word is key=value. plan and count are updated in place, so keys left out keep their earlier
// values. The first bad word returns false with an error and leaves any fields already set
// changed. A word without '=' gets an empty value, which fails ParseNumber.
bool ParsePagePlan(const std::vector<std::string>& words, PagePlan* plan, int* count,
                   std::string* error) {
    uint32_t lines = 0;
    bool by_lines = false;
    for (const std::string& word : words) {
        const std::size_t eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        uint32_t number = 0;
        bool ok = true;
        if (key == "pipe") {
            // Only data pipes 0 and 1 are accepted.
            ok = ParseNumber(value, 1, &number);
            plan->pipe = static_cast<int>(number);
        } else if (key == "no") {
            ok = ParseNumber(value, 255, &number);
            plan->page_no = static_cast<uint8_t>(number);
        } else if (key == "layer") {
            ok = ParseNumber(value, 255, &number);
            plan->layer = static_cast<uint8_t>(number);
        } else if (key == "dpi") {
            ok = ParseNumber(value, 0xFFFF, &number);
            plan->dpi = static_cast<uint16_t>(number);
        } else if (key == "bytes") {
            ok = ParseNumber(value, 0x7FFFFFFF, &plan->data_bytes);
        } else if (key == "lines") {
            ok = ParseNumber(value, 100000, &lines);
            by_lines = true;
        } else if (key == "trailer") {
            ok = ParseNumber(value, protocol::kMaxTransfer, &plan->trailer_bytes);
        } else if (key == "events") {
            ok = ParseNumber(value, 1, &number);
            plan->events = number == 1;
        } else if (key == "count") {
            ok = ParseNumber(value, 1000000, &number);
            *count = static_cast<int>(number);
        } else if (key == "transfers") {
            plan->transfers.clear();
            std::istringstream sizes(value);
            std::string size;
            // Each comma piece must be 1..kMaxTransfer, so "100,,50" fails on its empty piece.
            while (ok && std::getline(sizes, size, ',')) {
                ok = ParseNumber(size, protocol::kMaxTransfer, &number) && number > 0;
                plan->transfers.push_back(number);
            }
            // A bare "transfers=" yields no pieces and is rejected.
            ok = ok && !plan->transfers.empty();
        } else {
            ok = false;
        }
        if (!ok) {
            *error = "? bad page word: " + word;
            return false;
        }
    }
    // Lines are applied after the loop, so they use the final dpi whatever the word order, and
    // they override any bytes= word. For example, "lines=10 dpi=300" gives 10 * LineWidth(300).
    if (by_lines) plan->data_bytes = lines * protocol::LineWidth(plan->dpi);
    return true;
}

std::string PageStreamHelp() {
    return "  page [pipe=0|1] [no=N] [layer=N] [dpi=N] [bytes=N|lines=N] [transfers=A,B,...]\n"
           "       [trailer=N] [events=0|1] [count=N]\n"
           "                        stream pages on a data pipe: scan-start event, start\n"
           "                        marker, data, end marker and trailer bytes cut into\n"
           "                        transfers of the given sizes (the last repeats; at most\n"
           "                        32768), scan-end event; count pages numbered from no\n";
}

}  // namespace zerik::sim
