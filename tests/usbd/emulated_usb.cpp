/*
 * Emulates USB scanners on a umockdev testbed so that a program using libusb through usbdevfs
 * talks to a simulated device model. UsbBus owns the testbed and its scanners. Add builds a sysfs
 * description with descriptors, attaches an ioctl handler to the device node and then adds the
 * device. OUT transfers go straight to the model's OnHostWrite, while IN transfers wait per client
 * until the model queues data through the Link callbacks. Each scanner has one mutex that guards
 * its plug state, IN queues and client URB lists, and Unplug and Replug flip that state around
 * removing or re-adding the device.
 */
#include "emulated_usb.h"

// <linux/ioctl.h> first: usbdevice_fs.h needs its macros.
#include <linux/ioctl.h>
// clang-format off
#include <linux/usbdevice_fs.h>
// clang-format on
#include <umockdev.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

namespace zerik::test {
namespace {

// The string descriptor index of the serial number. The device descriptor names it only when
// setup.serial is non-empty, and AnswerControl answers only this index.
constexpr uint8_t kSerialIndex = 3;

// Writes two lowercase hex digits per byte, so {0x12, 0x01} becomes "1201".
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

void PutLe16(std::vector<uint8_t>* out, uint16_t value) {
    out->push_back(static_cast<uint8_t>(value));
    out->push_back(static_cast<uint8_t>(value >> 8));
}

// Device and configuration descriptors in bus byte order.
std::vector<uint8_t> Descriptors(const EmulatedScannerSetup& setup) {
    // Device descriptor fields: length 18, type 1, bcdUSB 0x0200 low byte first, class, subclass
    // and protocol 0, and a 64-byte control packet.
    std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
    PutLe16(&d, setup.vendor);
    PutLe16(&d, setup.product);
    PutLe16(&d, 0x0100);
    // iManufacturer and iProduct are 0, iSerialNumber is kSerialIndex or 0, and there is one
    // configuration.
    d.insert(d.end(), {0, 0, static_cast<uint8_t>(setup.serial.empty() ? 0 : kSerialIndex), 1});
    // The configuration's total length of 46 (9 + 9 + 4 × 7) covers itself, the interface and four
    // endpoints. It has one interface, configuration value 1, attributes 0x80 and a maximum power
    // of 50 (100 mA).
    d.insert(d.end(), {9, 2, 9 + 9 + 4 * 7, 0, 1, 1, 0, 0x80, 50});
    // Interface 0 is vendor-specific (class 0xff) and has four endpoints.
    d.insert(d.end(), {9, 4, 0, 0, 4, 0xff, 0, 0, 0});
    // Pipe 1 is an interrupt endpoint, the others bulk, as both kinds are served.
    const uint8_t third = setup.wrong_layout ? 0x02 : 0x82;
    // 0x01 is bulk OUT and 0x81 is interrupt IN, both with 64-byte packets. The two others are
    // bulk with 512-byte packets, and under wrong_layout the third becomes OUT 0x02, so IN 0x82 is
    // absent.
    d.insert(d.end(), {7, 5, 0x01, 2, 64, 0, 0});
    d.insert(d.end(), {7, 5, 0x81, 3, 64, 0, 1});
    d.insert(d.end(), {7, 5, third, 2, 0x00, 0x02, 0});
    d.insert(d.end(), {7, 5, 0x83, 2, 0x00, 0x02, 0});
    return d;
}

// Maps an IN endpoint to its index in in_queues: messages use 1, and data indices 0 and 1 use 2
// and 3. Any other endpoint gives -1, which Reap skips, so such a URB is never filled.
int PipeOfEndpoint(uint8_t endpoint) {
    switch (endpoint) {
        case 0x81:
            return 1;
        case 0x82:
            return 2;
        case 0x83:
            return 3;
        default:
            return -1;
    }
}

// Holds a umockdev reference to the client's URB struct; urb() reads those bytes as a
// usbdevfs_urb.
struct DataRef {
    UMockdevIoctlData* data;
    usbdevfs_urb* urb() const { return reinterpret_cast<usbdevfs_urb*>(data->data); }
};

// The URBs of one opened descriptor of the device node.
struct ClientUrbs {
    // Both lists hold references that are released when the URB is reaped or when Impl is
    // destroyed. done is served oldest first.
    std::deque<DataRef> submitted;  // IN transfers waiting for data
    std::deque<DataRef> done;       // ready to be reaped
};

}  // namespace

// Serves as both the model's host and its link: the model's Send and Broadcast calls land here as
// IN data.
struct EmulatedScanner::Impl : sim::Host, sim::Link {
    EmulatedScannerSetup setup;
    std::string syspath;
    std::string devnode;
    std::unique_ptr<sim::Device> model;
    UMockdevIoctlBase* handler = nullptr;

    mutable std::mutex mutex;
    // False between Unplug and Replug. While it is false, Queue drops data and Submit and the
    // interface requests fail with ENODEV.
    bool plugged = true;
    int host_writes = 0;
    // Indexed by pipe number from PipeOfEndpoint; index 0 is never filled.
    std::array<std::deque<std::vector<uint8_t>>, 4> in_queues;
    std::map<UMockdevIoctlClient*, ClientUrbs> clients;

    ~Impl() override {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& [client, urbs] : clients) {
            for (auto* list : {&urbs.submitted, &urbs.done}) {
                for (DataRef& ref : *list) umockdev_ioctl_data_unref(ref.data);
            }
            g_object_unref(client);
        }
    }

    // The model's side: what it sends becomes IN data of the endpoints.
    void Queue(int pipe, std::span<const uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        // Empty records are dropped as well, so a queue never holds a zero-length head.
        if (!plugged || bytes.empty()) return;  // a device without power sends nothing
        in_queues[pipe].emplace_back(bytes.begin(), bytes.end());
    }
    bool SendMessage(std::span<const uint8_t> bytes) override {
        Queue(1, bytes);
        return true;
    }
    bool SendData(int index, std::span<const uint8_t> bytes) override {
        // Only data indices 0 and 1 exist (endpoints 0x82 and 0x83); any other index is refused
        // with false.
        if (index != 0 && index != 1) return false;
        Queue(2 + index, bytes);
        return true;
    }
    void Broadcast(std::span<const uint8_t> message) override { Queue(1, message); }
    void BroadcastData(int index, std::span<const uint8_t> bytes) override {
        SendData(index, bytes);
    }

    std::string Description() const {
        // The bus is the port text before the first '-', so port "1-4" gives bus "1" and busnum
        // "001". A non-numeric bus makes std::stoi throw.
        const std::string bus = setup.port.substr(0, setup.port.find('-'));
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, "%03d", std::stoi(bus));
        const std::string busnum = numbers;
        std::snprintf(numbers, sizeof numbers, "%03d", setup.devnum);
        const std::string devnum = numbers;
        // Lines in the record format that umockdev_testbed_add_from_string reads. The H: line
        // carries the hex of Descriptors(setup), so the descriptors follow setup.serial and
        // setup.wrong_layout.
        return "P: " + syspath + "\nN: bus/usb/" + busnum + "/" + devnum +
               "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + busnum +
               "\nE: DEVNUM=" + devnum + "\nE: DEVNAME=" + devnode + "\nA: busnum=" + bus +
               "\\n\nA: devnum=" + std::to_string(setup.devnum) +
               "\\n\nA: bConfigurationValue=1\\n\nA: speed=480\\n\nH: descriptors=" +
               Hex(Descriptors(setup)) + "\n";
    }

    // The user data is the Impl that Add registered with the handler's handle-ioctl signal.
    static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        return static_cast<Impl*>(user)->HandleIoctl(client);
    }

    gboolean HandleIoctl(UMockdevIoctlClient* client) {
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (request) {
            // Writes the capability bits into the caller's 32-bit word, then drops the resolved
            // reference.
            case USBDEVFS_GET_CAPABILITIES: {
                UMockdevIoctlData* caps =
                    umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
                // No packet size limit: a 32 KiB transfer stays one URB.
                const guint32 value = USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                      USBDEVFS_CAP_BULK_CONTINUATION |
                                      USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
                std::memcpy(caps->data, &value, sizeof value);
                umockdev_ioctl_data_unref(caps);
                umockdev_ioctl_client_complete(client, 0, 0);
                return TRUE;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_DISCONNECT_CLAIM:
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP: {
                // These requests just succeed while plugged and fail with ENODEV after Unplug.
                const bool ok = Plugged();
                umockdev_ioctl_client_complete(client, ok ? 0 : -1, ok ? 0 : ENODEV);
                return TRUE;
            }
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
                return TRUE;
            case USBDEVFS_SUBMITURB:
                Submit(client, arg);
                return TRUE;
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                Reap(client, arg);
                return TRUE;
            case USBDEVFS_DISCARDURB:
                Discard(client, arg);
                return TRUE;
            default:
                std::fprintf(stderr, "emulated usb: ioctl 0x%lx not emulated\n", request);
                // Returning FALSE reports the request as not handled here.
                return FALSE;
        }
    }

    bool Plugged() const {
        std::lock_guard<std::mutex> lock(mutex);
        return plugged;
    }

    // The caller must hold mutex; Submit, Reap and Discard all call this under the lock. An entry
    // is created the first time a client is seen.
    ClientUrbs& UrbsOf(UMockdevIoctlClient* client) {
        auto it = clients.find(client);
        if (it == clients.end()) {
            // Held, so that no later descriptor's client takes its address.
            g_object_ref(client);
            it = clients.emplace(client, ClientUrbs{}).first;
        }
        return it->second;
    }

    void Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The URB struct is resolved first, then the buffer it points to, for buffer_length bytes.
        UMockdevIoctlData* urb_data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        UMockdevIoctlData* buffer =
            umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                        static_cast<gsize>(urb->buffer_length), nullptr);
        std::vector<uint8_t> written;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // While unplugged, nothing is recorded for the client and the submission itself fails.
            if (!plugged) {
                umockdev_ioctl_data_unref(buffer);
                umockdev_ioctl_data_unref(urb_data);
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return;
            }
            ClientUrbs& urbs = UrbsOf(client);
            // Control URBs are answered at once and wait in done for their reap.
            if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
                AnswerControl(urb, buffer);
                urbs.done.push_back(DataRef{urb_data});
            } else if ((urb->endpoint & 0x80) == 0) {
                // OUT: taken whole at once.
                written.assign(buffer->data, buffer->data + urb->buffer_length);
                // An OUT URB completes fully at once, and host_writes counts such URBs, not bytes.
                urb->actual_length = urb->buffer_length;
                urb->status = 0;
                urbs.done.push_back(DataRef{urb_data});
                ++host_writes;
            } else {
                // An IN URB waits here, and Reap fills it once its endpoint's queue has data.
                urbs.submitted.push_back(DataRef{urb_data});
            }
        }
        // Only the buffer reference is dropped; the URB's reference stays in the deque until it is
        // reaped.
        umockdev_ioctl_data_unref(buffer);
        umockdev_ioctl_client_complete(client, 0, 0);
        // The model answers through Queue, which takes the lock itself.
        if (!written.empty()) model->OnHostWrite(*this, written);
    }

    // GET_DESCRIPTOR of strings: the language list and the serial number.
    void AnswerControl(usbdevfs_urb* urb, UMockdevIoctlData* buffer) {
        // The buffer starts with the 8-byte setup packet: request type, request, wValue and
        // wIndex, then wLength, all little-endian. Reply data goes after it at offset 8.
        const uint8_t* request = buffer->data;
        const uint16_t value = static_cast<uint16_t>(request[2] | request[3] << 8);
        const uint16_t length = static_cast<uint16_t>(request[6] | request[7] << 8);
        std::vector<uint8_t> answer;
        // Request type 0x80 with request 6 is a standard GET_DESCRIPTOR. Value 0x0300 asks for
        // string 0, the language list, and the answer gives language 0x0409.
        if (request[0] == 0x80 && request[1] == 6 && value == 0x0300) {
            answer = {4, 3, 0x09, 0x04};
        } else if (request[0] == 0x80 && request[1] == 6 && value == (0x0300 | kSerialIndex) &&
                   !setup.serial.empty()) {
            // Each character is paired with a zero byte (UTF-16LE). For example, serial "AB" gives
            // {6, 3, 'A', 0, 'B', 0}.
            answer = {static_cast<uint8_t>(2 + 2 * setup.serial.size()), 3};
            for (char c : setup.serial) answer.insert(answer.end(), {static_cast<uint8_t>(c), 0});
        }
        if (answer.empty()) {
            urb->status = -EPIPE;  // stall: not a request this device knows
            urb->actual_length = 0;
            return;
        }
        // The copy is bounded by both the requested wLength and the buffer after the setup packet.
        // With wLength 255 and serial "AB", 6 bytes are copied.
        const std::size_t room =
            std::min<std::size_t>(length, static_cast<std::size_t>(urb->buffer_length) - 8);
        const std::size_t count = std::min(room, answer.size());
        std::memcpy(buffer->data + 8, answer.data(), count);
        urb->actual_length = static_cast<int>(count);
        urb->status = 0;
    }

    void Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // unique_lock so the lock can be released before the client is completed.
        std::unique_lock<std::mutex> lock(mutex);
        ClientUrbs& urbs = UrbsOf(client);
        if (!plugged) {
            // Pulled cable: whatever was in flight ends with a shutdown.
            for (DataRef& ref : urbs.submitted) {
                // Shut-down URBs move to done in submission order, and the steps below return them
                // one per reap.
                ref.urb()->status = -ESHUTDOWN;
                ref.urb()->actual_length = 0;
                urbs.done.push_back(ref);
            }
            urbs.submitted.clear();
        }
        std::optional<DataRef> ready;
        // Completed URBs go out first, oldest first. Otherwise the first waiting URB whose
        // endpoint has data is filled, so a URB on an idle endpoint does not hold back the others.
        if (!urbs.done.empty()) {
            ready = urbs.done.front();
            urbs.done.pop_front();
        } else {
            for (auto it = urbs.submitted.begin(); it != urbs.submitted.end(); ++it) {
                const int pipe = PipeOfEndpoint(it->urb()->endpoint);
                if (pipe < 0 || in_queues[pipe].empty()) continue;
                Fill(*it, &in_queues[pipe]);
                ready = *it;
                // The loop breaks right after erase, so the invalidated iterator is never used.
                urbs.submitted.erase(it);
                break;
            }
        }
        const bool gone = !plugged;
        lock.unlock();
        if (!ready) {
            // Neither reap kind blocks: with nothing ready the result is EAGAIN, or ENODEV after
            // Unplug.
            umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
            return;
        }
        // The reaped URB's address is written into the caller's pointer, as usbdevfs returns it.
        UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(pointer, 0, ready->data);
        umockdev_ioctl_data_unref(pointer);
        // Releases the reference that Submit took when it stored the URB.
        umockdev_ioctl_data_unref(ready->data);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // One IN transfer from the head of the endpoint's queue; a record longer
    // than the transfer leaves its rest for the next.
    static void Fill(const DataRef& ref, std::deque<std::vector<uint8_t>>* queue) {
        usbdevfs_urb* urb = ref.urb();
        // The queue must be non-empty; Reap checks this before calling Fill.
        std::vector<uint8_t>& head = queue->front();
        const std::size_t count =
            std::min<std::size_t>(head.size(), static_cast<std::size_t>(urb->buffer_length));
        // If the head holds 100 bytes and the buffer 64, then 64 bytes are copied and 36 stay at
        // the head for the next reap.
        std::memcpy(urb->buffer, head.data(), count);
        urb->actual_length = static_cast<int>(count);
        urb->status = 0;
        if (count == head.size()) {
            queue->pop_front();
        } else {
            head.erase(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(count));
        }
    }

    void Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        // The argument carries the URB's address in the client's memory, which is matched against
        // client_addr.
        const gulong address = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        std::lock_guard<std::mutex> lock(mutex);
        ClientUrbs& urbs = UrbsOf(client);
        for (auto it = urbs.submitted.begin(); it != urbs.submitted.end(); ++it) {
            // Only URBs that are still waiting can be discarded; an address that has already
            // completed or is unknown gets EINVAL.
            if (it->data->client_addr != address) continue;
            it->urb()->status = -ENOENT;
            it->urb()->actual_length = 0;
            // A discarded URB must still be reaped; it comes back with status -ENOENT.
            urbs.done.push_back(*it);
            urbs.submitted.erase(it);
            umockdev_ioctl_client_complete(client, 0, 0);
            return;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }
};

EmulatedScanner::EmulatedScanner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EmulatedScanner::~EmulatedScanner() {
    // The model halts here, before Impl and its ioctl handler are destroyed.
    impl_->model->Halt();
}

sim::Device& EmulatedScanner::model() {
    return *impl_->model;
}

int EmulatedScanner::host_writes() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->host_writes;
}

// pipe must be 0 to 3. The result includes the unread rest of a partly delivered record.
std::size_t EmulatedScanner::waiting_bytes(int pipe) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::size_t bytes = 0;
    for (const auto& record : impl_->in_queues[pipe]) bytes += record.size();
    return bytes;
}

struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<EmulatedScanner>> scanners;
};

std::string UsbBus::Unavailable() {
    // The preload must be loaded into this process, not only named.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The preload counts only if it appears in this process's memory map; an empty string
        // means the bus can be used.
        if (line.find("libumockdev-preload") != std::string::npos) return std::string();
    }
    return "not running under the umockdev preload (LD_PRELOAD=libumockdev-preload.so.0)";
}

UsbBus::UsbBus() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
}

UsbBus::~UsbBus() {
    // The models stop before their handlers and the testbed go.
    impl_->scanners.clear();
    // The testbed is released only after every scanner has been cleared.
    g_object_unref(impl_->testbed);
}

EmulatedScanner& UsbBus::Add(const EmulatedScannerSetup& setup) {
    auto impl = std::make_unique<EmulatedScanner::Impl>();
    impl->setup = setup;
    // Port "1-4" gives the path .../usb1/1-4.
    impl->syspath = "/devices/pci0000:00/0000:00:14.0/usb" +
                    setup.port.substr(0, setup.port.find('-')) + "/" + setup.port;
    char node[64];
    // Port "1-4" with devnum 5 gives /dev/bus/usb/001/005.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d",
                  std::stoi(setup.port.substr(0, setup.port.find('-'))), setup.devnum);
    impl->devnode = node;
    std::string error;
    impl->model = sim::MakeScanner(setup.scanner_options, &error);
    if (!impl->model) {
        std::fprintf(stderr, "emulated usb: %s\n", error.c_str());
        // Without a model the emulated device cannot work at all, so the test run is aborted.
        std::abort();
    }
    // The model gets its host before any ioctl can reach the handler.
    impl->model->Attach(impl.get());
    impl->handler = umockdev_ioctl_base_new();
    // The Impl pointer handed to the signal stays valid after the unique_ptr moves, because the
    // object itself does not move.
    g_signal_connect(impl->handler, "handle-ioctl", G_CALLBACK(EmulatedScanner::Impl::OnIoctl),
                     impl.get());
    // The handler before the device: libusb may open it as soon as it appears.
    umockdev_testbed_attach_ioctl(impl_->testbed, impl->devnode.c_str(), impl->handler, nullptr);
    umockdev_testbed_add_from_string(impl_->testbed, impl->Description().c_str(), nullptr);
    impl_->scanners.push_back(std::make_unique<EmulatedScanner>(std::move(impl)));
    return *impl_->scanners.back();
}

void UsbBus::Unplug(EmulatedScanner& scanner) {
    EmulatedScanner::Impl& impl = scanner.impl();
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        impl.plugged = false;
        // Pending IN data is dropped, so a replugged device starts with empty queues.
        for (auto& queue : impl.in_queues) queue.clear();
    }
    // The remove notice first: removing alone sends none.
    umockdev_testbed_uevent(impl_->testbed, ("/sys" + impl.syspath).c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, ("/sys" + impl.syspath).c_str());
}

void UsbBus::Replug(EmulatedScanner& scanner) {
    EmulatedScanner::Impl& impl = scanner.impl();
    {
        std::lock_guard<std::mutex> lock(impl.mutex);
        // Replug leaves the queues empty and the per-client URB lists in place. It re-adds the
        // same description, and the ioctl handler attached in Add still serves the node.
        impl.plugged = true;
    }
    umockdev_testbed_add_from_string(impl_->testbed, impl.Description().c_str(), nullptr);
}

}  // namespace zerik::test
