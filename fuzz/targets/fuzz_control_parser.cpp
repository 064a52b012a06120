// Every control payload is either a request or a ControlParseError; nothing else escapes.
#include <cstddef>
#include <cstdint>

#include "core/ControlParser.h"
#include "core/JSONLine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto request = ovra::ControlParser::parse(data, size);
        // The reply echoes the id: it must be writable.
        if (request.id) (void)ovra::JSONLine::string(*request.id);
        if (request.command.is<ovra::ControlCommand::Play>()) {
            const auto rate = request.command.as<ovra::ControlCommand::Play>().sampleRate;
            if (rate < 8000 || rate > 192000) __builtin_trap();
        }
    } catch (const ovra::ControlParseError& e) {
        if (e.code() != "bad_json" && e.code() != "bad_command" && e.code() != "unknown_command")
            __builtin_trap();
    }
    return 0;
}
