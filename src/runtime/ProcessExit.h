#pragma once

namespace ovra {

// Flushes standard output and error and ends the process at once, without running static
// destructors while worker threads may still be using the objects they would destroy.
[[noreturn]] void exitProcess(int status);

}  // namespace ovra
