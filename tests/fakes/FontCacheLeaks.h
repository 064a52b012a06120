#pragma once

// Fontconfig keeps its configuration and font caches for the life of the process and never
// frees them; LeakSanitizer would report them in every program that lays out text. Include this
// from exactly one source file of a test program that uses Pango.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
