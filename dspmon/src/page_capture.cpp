/*
 * Receives scanned pages from the library's page thread, saves each page's image data to a
 * numbered file and signals the console through an event. One process-wide PageCapture keeps the
 * counter and the last name under a mutex, so the console can read the name while pages arrive.
 * AllocatePage supplies the blocks that OnPage later frees.
 */
#include "page_capture.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace dspmon {
namespace {

constexpr std::size_t kImageSizeOffset = 20;  // sixth 32-bit word of the header

uint32_t ReadLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

int PageCapture::OnPage(const PageRecord& record) {
    const ZkGlobalHandle memory = record.Memory;
    const auto* page = static_cast<const uint8_t*>(ZkGlobalLock(memory));
    if (page != nullptr) {
        // The header's image size is trusted only as far as the block reaches.
        const uint32_t block_size = ZkGlobalSize(memory);
        uint32_t length = 0;
        if (block_size >= kPageHeaderBytes) {
            // With a 2064-byte block and a header claiming 5000 bytes, 1000 bytes are written.
            length = std::min(ReadLe32(page + kImageSizeOffset), block_size - kPageHeaderBytes);
        }
        std::string name;
        {
            std::lock_guard<std::mutex> lock(name_mutex_);
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "%03d", counter_);
            // The counter advances even when the file cannot be opened or written, so a failed
            // page leaves a gap in the numbering.
            ++counter_;
            last_file_name_ = std::string(buffer) + ".prt";
            name = last_file_name_;
        }
        // release() hands the stream to fclose so its result can be checked; after a short write
        // the unique_ptr closes it instead.
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "wb"));
        // A page file cut short by a full disk counts as not written.
        if (file && std::fwrite(page + kPageHeaderBytes, 1, length, file.get()) == length &&
            std::fclose(file.release()) == 0) {
            event_.Set();
        }
        ZkGlobalUnlock(memory);
    }
    // The block is freed even when it could not be locked.
    ZkGlobalFree(memory);
    return 1;
}

std::string PageCapture::LastFileName() const {
    std::lock_guard<std::mutex> lock(name_mutex_);
    return last_file_name_;
}

PageCapture& Capture() {
    static PageCapture capture;
    return capture;
}

int HandlePage(PageRecord* record, void* /*user*/) {
    if (record == nullptr) return 1;
    return Capture().OnPage(*record);
}

ZkGlobalHandle AllocatePage(uint32_t* size, void* /*user*/) {
    if (size == nullptr) return 0;
    if (*size == 0) *size = kDefaultPageBytes;
    const ZkGlobalHandle memory = ZkGlobalAlloc(ZK_GHND, *size);
    if (memory == 0) *size = 0;
    return memory;
}

}  // namespace dspmon
