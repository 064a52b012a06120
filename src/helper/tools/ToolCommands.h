#pragma once

#include <string>

#include "helper/tools/ToolEnvironment.h"
#include "runtime/Arguments.h"

namespace ovra {

class MainLoop;

// The command-line tools: reads the tool's options, runs it and prints its one-line report.
namespace ToolCommands {

// Whether the first positional word names a tool that runs here.
bool isTool(const std::string& word);

// Never returns: the process ends once the report is printed ("list-devices" at once, the
// others from their worker thread while the main loop runs), or with the "bad_args" report.
[[noreturn]] void run(const Arguments& args, MainLoop& loop, ToolEnvironment& env);

}  // namespace ToolCommands

}  // namespace ovra
