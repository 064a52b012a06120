#pragma once

#include <string>

namespace ovra {

class AudioHardware;
class Cancellation;
class Permissions;
class SystemAudioTap;

// The programs the self-tests run, by absolute path; tests point them at scripts of their own.
struct ToolPaths {
    std::string player = "/usr/bin/paplay";
    std::string converter = "/usr/bin/sox";
    std::string speech = "/usr/bin/espeak-ng";
};

// What the tools work with: the audio server, the grants, and the signal that interrupts them.
struct ToolEnvironment {
    AudioHardware& hardware;
    SystemAudioTap& systemTap;
    Permissions& permissions;
    Cancellation& cancellation;
    ToolPaths paths = {};
};

}  // namespace ovra
