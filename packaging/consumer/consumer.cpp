// The same checks from C++: the header is clean C++ too, and its handles fit RAII.
#include <zerik_dll.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

// The build fails unless the combined version equals its parts weighted by 10000, 100 and 1, so
// version 1.2.3 must read 10203.
static_assert(ZERIK_DLL_VERSION == ZERIK_DLL_VERSION_MAJOR * 10000 + ZERIK_DLL_VERSION_MINOR * 100 +
                                       ZERIK_DLL_VERSION_PATCH,
              "ZERIK_DLL_VERSION follows its parts");

namespace {

// Lets unique_ptr release a context through Zerik_CloseDevice when a Device leaves scope.
struct DeviceCloser {
    void operator()(DeviceContext* dev) const noexcept { Zerik_CloseDevice(dev); }
};
using Device = std::unique_ptr<DeviceContext, DeviceCloser>;

int failures = 0;

// Records a failure and carries on, so every check runs and the final count covers them all.
void Expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s EXPECTED_VERSION\n", argv[0]);
        // Status 2 marks a usage error, apart from status 1 for failed checks.
        return 2;
    }
    Expect(std::strcmp(argv[1], ZERIK_DLL_VERSION_STRING) == 0, "header version is the package's");

    // The value 7 is a sentinel: it must survive the call, proving the null-device call returned
    // -1 without writing its output.
    std::int32_t pages = 7;
    Expect(Zerik_GetRxPages(nullptr, &pages) == -1 && pages == 7, "GetRxPages(nullptr) is -1");
    std::uint8_t registers[4] = {7, 7, 7, 7};
    Expect(Zerik_ReadAddress(nullptr, 0, 4, registers) == -1 && registers[0] == 7,
           "ReadAddress(nullptr) is -1");
    Expect(Zerik_CloseDevice(nullptr) == 0, "CloseDevice(nullptr) is 0");

    const ZkGlobalHandle block = ZkGlobalAlloc(ZK_GHND, 64);
    Expect(block != 0 && ZkGlobalSize(block) == 64, "a block of 64 bytes");
    Expect(ZkGlobalFree(block) == 0, "the block is freed");

    // On a null result unique_ptr never calls DeviceCloser.
    const Device dev(Zerik_OpenDevice(nullptr));
    Expect(dev == nullptr, "no scanner, no context");

    std::printf("consumer (C++) of zerik_dll %s: %d failed\n", ZERIK_DLL_VERSION_STRING, failures);
    return failures == 0 ? 0 : 1;
}
