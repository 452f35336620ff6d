#include "dynamic_DTCpage.h"

namespace {
// GUI thread only.
int FI = 0;
}  // namespace

void set_fi(int value) {
    FI = value;
}

int get_fi() {
    return FI;
}
