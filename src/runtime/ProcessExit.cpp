/*
 * Flushes the C++ and C output buffers first, because _exit discards whatever they still hold.
 */
#include "runtime/ProcessExit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace ovra {

void exitProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace ovra
