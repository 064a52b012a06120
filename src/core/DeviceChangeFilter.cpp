#include "core/DeviceChangeFilter.h"

#include <algorithm>

namespace ovra {

namespace {

std::string sortedJoined(std::vector<std::string> uids) {
    std::sort(uids.begin(), uids.end());
    std::string out;
    for (size_t i = 0; i < uids.size(); ++i) {
        if (i > 0) out += ',';
        out += uids[i];
    }
    return out;
}

}  // namespace

std::string DeviceChangeFilter::signature(std::vector<std::string> inputs,
                                          std::vector<std::string> outputs,
                                          const std::optional<std::string>& defaultInput,
                                          const std::optional<std::string>& defaultOutput) {
    return "in:" + sortedJoined(std::move(inputs)) + "|out:" + sortedJoined(std::move(outputs)) +
           "|din:" + defaultInput.value_or("-") + "|dout:" + defaultOutput.value_or("-");
}

bool DeviceChangeFilter::shouldEmit(const std::string& signature) {
    const bool changed = last.has_value() && *last != signature;
    last = signature;
    return changed;
}

}  // namespace ovra
