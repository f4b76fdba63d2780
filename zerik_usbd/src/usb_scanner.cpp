/*
 * Drives one claimed scanner interface with asynchronous libusb transfers. IN pipes 1 to 3 each
 * get four slots, which are resubmitted as soon as they complete and hand their records to the
 * DeviceServer. Pipe 0 has one OUT slot, fed from a queue one record at a time. Every completion
 * comes through OnTransferDone, which finds its slot from user_data and clears in_flight before
 * dispatching. The owner must call Stop, wait for Idle, and only then destroy the scanner.
 */
#include "usb_scanner.h"

#include <algorithm>

#include "device_server.h"
#include "log.h"

namespace zerik::usbd {
namespace {

// A pipe whose transfers fail this often in a row is left alone.
constexpr int kMaxErrorsInARow = 50;

// Pipe 1 carries 64-byte command records, while pipes 2 and 3 carry data records of up to 32768
// bytes.
std::size_t TransferSize(int pipe) {
    return pipe == 1 ? kCommandRecordMax : kDataRecordMax;
}

}  // namespace

std::unique_ptr<UsbScanner> UsbScanner::Open(libusb_device* device, const PipeLayout& pipes,
                                             std::string* error) {
    libusb_device_handle* handle = nullptr;
    int rc = libusb_open(device, &handle);
    if (rc != 0) {
        *error = std::string("cannot open: ") + libusb_strerror(rc);
        return nullptr;
    }
    libusb_set_auto_detach_kernel_driver(handle, 1);
    rc = libusb_claim_interface(handle, 0);
    if (rc != 0) {
        // No scanner owns the handle yet, so it is closed here.
        libusb_close(handle);
        *error = std::string("cannot claim interface 0: ") + libusb_strerror(rc);
        return nullptr;
    }
    auto scanner = std::make_unique<UsbScanner>(handle, pipes);
    for (const auto& slot : scanner->in_slots_) {
        if (slot->transfer == nullptr) {
            *error = "out of memory for transfers";
            // Destroying the scanner on this return releases the interface and closes the handle.
            return nullptr;
        }
    }
    return scanner;
}

UsbScanner::UsbScanner(libusb_device_handle* handle, const PipeLayout& pipes)
    : handle_(handle), pipes_(pipes) {
    // Each slot is its own heap object, so the pointer given to libusb as user_data stays valid
    // while in_slots_ grows.
    const auto make_slot = [this](int pipe, std::size_t size) {
        auto slot = std::make_unique<Slot>();
        slot->owner = this;
        slot->pipe = pipe;
        slot->transfer = libusb_alloc_transfer(0);
        slot->buffer.resize(size);
        return slot;
    };
    for (int pipe = 1; pipe < kPipeCount; ++pipe) {
        for (int i = 0; i < kTransfersPerPipe; ++i) {
            in_slots_.push_back(make_slot(pipe, TransferSize(pipe)));
        }
    }
    // Its zero-size buffer is replaced by each queued record before that record is submitted.
    out_slot_ = make_slot(0, 0);
}

UsbScanner::~UsbScanner() {
    // Only idle transfers are freed; the owner waits for Idle() first.
    for (auto& slot : in_slots_) {
        if (slot->transfer != nullptr && !slot->in_flight) libusb_free_transfer(slot->transfer);
    }
    if (out_slot_->transfer != nullptr && !out_slot_->in_flight) {
        libusb_free_transfer(out_slot_->transfer);
    }
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
}

void UsbScanner::Start(DeviceServer* server) {
    // Set before the first submission, so the first completion has somewhere to deliver.
    server_ = server;
    for (auto& slot : in_slots_) Submit(*slot);
}

void UsbScanner::Stop() {
    stopping_ = true;
    // Cleared so that completions arriving after cancellation deliver nothing.
    server_ = nullptr;
    out_queue_.clear();
    for (auto& slot : in_slots_) {
        if (slot->in_flight) libusb_cancel_transfer(slot->transfer);
    }
    if (out_slot_->in_flight) libusb_cancel_transfer(out_slot_->transfer);
}

bool UsbScanner::Idle() const {
    return !out_slot_->in_flight && std::none_of(in_slots_.begin(), in_slots_.end(),
                                                 [](const auto& slot) { return slot->in_flight; });
}

bool UsbScanner::Write(std::span<const uint8_t> record) {
    if (gone_ || stopping_) return false;
    // The queue bound is kept only through CanWrite; Write itself appends whatever the queue's
    // size.
    out_queue_.emplace_back(record.begin(), record.end());
    SubmitNextOut();
    return true;
}

bool UsbScanner::CanWrite() const {
    return !gone_ && !stopping_ && out_queue_.size() < kOutQueueMax;
}

void UsbScanner::Resume(int pipe) {
    for (auto& slot : in_slots_) {
        // Only slots held back by a full client are resubmitted.
        if (slot->pipe != pipe || !slot->held) continue;
        slot->held = false;
        Submit(*slot);
    }
}

void UsbScanner::Submit(Slot& slot) {
    if (stopping_ || gone_) return;
    const Pipe& pipe = pipes_[slot.pipe];
    const auto length = static_cast<int>(slot.buffer.size());
    if (pipe.type == EndpointType::Interrupt) {
        libusb_fill_interrupt_transfer(slot.transfer, handle_, pipe.endpoint, slot.buffer.data(),
                                       length, OnTransferDone, &slot, 0);
    } else {
        libusb_fill_bulk_transfer(slot.transfer, handle_, pipe.endpoint, slot.buffer.data(), length,
                                  OnTransferDone, &slot, 0);
    }
    // IN transfers keep timeout 0, meaning no timeout, while an OUT record gives up after five
    // seconds.
    if (slot.pipe == 0) slot.transfer->timeout = kOutTimeoutMs;
    const int rc = libusb_submit_transfer(slot.transfer);
    if (rc == 0) {
        slot.in_flight = true;
        return;
    }
    if (rc == LIBUSB_ERROR_NO_DEVICE) {
        gone_ = true;
        return;
    }
    // Any other failure is logged and the slot stays idle.
    Log(LogLevel::Error, "pipe %d: transfer not submitted: %s", slot.pipe, libusb_strerror(rc));
}

void UsbScanner::SubmitNextOut() {
    if (out_slot_->in_flight || out_queue_.empty()) return;
    // Moving the record in makes the transfer length equal to the record's size.
    out_slot_->buffer = std::move(out_queue_.front());
    out_queue_.pop_front();
    Submit(*out_slot_);
}

void LIBUSB_CALL UsbScanner::OnTransferDone(libusb_transfer* transfer) {
    auto* slot = static_cast<Slot*>(transfer->user_data);
    // Cleared first so that Idle and a resubmission from the handlers see the slot as free.
    slot->in_flight = false;
    if (slot->pipe == 0) {
        slot->owner->OutDone(*slot);
    } else {
        slot->owner->InDone(*slot);
    }
}

void UsbScanner::InDone(Slot& slot) {
    const libusb_transfer* transfer = slot.transfer;
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            errors_in_a_row_[slot.pipe] = 0;
            // A zero-length completion is no record.
            if (transfer->actual_length > 0 && server_ != nullptr) {
                const std::span<const uint8_t> record(
                    slot.buffer.data(), static_cast<std::size_t>(transfer->actual_length));
                if (!server_->Deliver(slot.pipe, record)) {
                    slot.held = true;  // a client is full: read on once it has room
                    return;
                }
            }
            break;
        case LIBUSB_TRANSFER_NO_DEVICE:
            gone_ = true;
            return;
        case LIBUSB_TRANSFER_CANCELLED:
            return;
        default:
            // The count is per pipe, shared by its four slots. The 50th consecutive failure logs
            // once, and from then on each failing slot of that pipe stops being resubmitted; one
            // success resets the count.
            if (++errors_in_a_row_[slot.pipe] == kMaxErrorsInARow) {
                Log(LogLevel::Error, "pipe %d: %d failed transfers in a row, no longer read",
                    slot.pipe, kMaxErrorsInARow);
            }
            if (errors_in_a_row_[slot.pipe] >= kMaxErrorsInARow) return;
            Log(LogLevel::Debug, "pipe %d: transfer failed: %s", slot.pipe,
                libusb_error_name(transfer->status));
            break;
    }
    Submit(slot);
}

void UsbScanner::OutDone(Slot& slot) {
    const libusb_transfer* transfer = slot.transfer;
    // The queue is not drained once the device is gone.
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
        gone_ = true;
        return;
    }
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED &&
        transfer->status != LIBUSB_TRANSFER_CANCELLED) {
        Log(LogLevel::Warning, "pipe 0: a record of %zu bytes was not taken by the device: %s",
            slot.buffer.size(), libusb_error_name(transfer->status));
    }
    // A failed or cancelled record is dropped, and the next queued one goes out.
    SubmitNextOut();
}

}  // namespace zerik::usbd
