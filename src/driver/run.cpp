#include "driver/run.h"

namespace mapdriver {

int RunMain(int, char**) { return 1; }

}  // namespace mapdriver
