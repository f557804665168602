// Starting this program afresh in its own process, as after a team switch
// or leave: whatever the old team set up goes with the old image.
#pragma once

#include "base/error.h"

namespace fwk {

// Replaces this process with a fresh run of its program: the arguments it
// was started with, the current environment, standard input, output and
// error; every other descriptor closes. Returns only on failure.
Error Relaunch();

}  // namespace fwk
