// A program outside the device library that reaches for one of its internal
// headers. The layering tests compile it three ways: as a user of the
// library, with the internal folder named by hand, and as the tests do.
#include "context.h"

int main() {
    return zerik::kDataPipeCount == 2 ? 0 : 1;
}
