// A static value that is built on first use and never destroyed. A device's
// threads may outlive the close's wait and run on while the process ends,
// when the destructors of statics run; the state they use must stay valid
// until the process is gone.
#pragma once

namespace zerik {

template <typename T>
union NoDestructor {
    NoDestructor() : value() {}
    ~NoDestructor() {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T value;
};

}  // namespace zerik
