#pragma once

#include <string_view>

namespace ovra {

// Printed to standard error for a missing or unknown command, and as "detail" of "bad_args".
inline constexpr std::string_view usage =
    "usage:\n"
    "  OvraDavazAzuzed --socket <path>          connect to Electron's Unix socket (see "
    "PROTOCOL.md)\n"
    "  OvraDavazAzuzed list-devices\n"
    "  OvraDavazAzuzed capture --source mic|system --seconds N --out file.wav [--device UID] "
    "[--exclude-pid PID ...] [--aec]\n"
    "  OvraDavazAzuzed selftest-echo [--seconds 6]\n"
    "  OvraDavazAzuzed selftest-aec [--volume 0.5] [--trials 3] [--skip-foreign]   (plays a short "
    "speech clip on the default output)\n"
    "  OvraDavazAzuzed island-demo [--seconds 8] [--open] [--display source|translation|bilingual] "
    "[--font-scale 1.0] [--click-through]\n"
    "                              [--surface island|subtitles|both] [--backdrop] "
    "[--subtitle-font-scale 1.0] [--locked] [--preview] [--bar]\n"
    "                              [--subtitle-align left|center|right] [--subtitle-lines 1|2|3] "
    "[--subtitle-width narrow|standard|wide]\n"
    "                              [--backdrop-opacity 0.45] [--meeting on|off|locked|requested]";

}  // namespace ovra
