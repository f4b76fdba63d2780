// ZERIK_DEVICE_NUMBER: the library opens the one device path it names, or none for a value
// that names no path, instead of the first scanner it finds.
#include <stdlib.h>

#include "sim_fixture.h"
#include "zerik_dll.h"

namespace zerik::test {
namespace {

class DeviceNumberTest : public SimFixture {
  protected:
    void TearDown() override {
        unsetenv("ZERIK_DEVICE_NUMBER");
        SimFixture::TearDown();
    }
};

TEST_F(DeviceNumberTest, OpensOnlyTheNamedPath) {
    sim::Simulator& path0 = StartSim(0);
    sim::Simulator& path3 = StartSim(3);
    struct Case {
        const char* value;  // nullptr: unset
        bool opens;
        int links0;
        int links3;
    };
    const Case cases[] = {
        {nullptr, true, 1, 0},  // the first scanner found
        {"", true, 1, 0},
        {"3", true, 0, 1},
        {"abc", false, 0, 0},  // a mistyped number opens nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        if (c.value == nullptr) {
            unsetenv("ZERIK_DEVICE_NUMBER");
        } else {
            setenv("ZERIK_DEVICE_NUMBER", c.value, 1);
        }
        DeviceContext* dev = Zerik_OpenDevice(nullptr);
        EXPECT_EQ(dev != nullptr, c.opens);
        EXPECT_EQ(path0.LinkCount(), c.links0);
        EXPECT_EQ(path3.LinkCount(), c.links3);
        if (dev != nullptr) Zerik_CloseDevice(dev);
        EXPECT_TRUE(WaitFor([&] { return path0.LinkCount() + path3.LinkCount() == 0; }));
    }
}

}  // namespace
}  // namespace zerik::test
