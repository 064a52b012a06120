/*
 * Reduces a device list to one comparable text and reports when that text differs from the
 * previous one. Either signature overload yields the same format, the JSON one by extracting the
 * fields first. shouldEmit compares with last and replaces it, so the first signature only sets
 * the baseline unless prime has already done so.
 */
#include "core/DeviceChangeFilter.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ovra {

namespace {

// Takes a copy, so sorting leaves the caller's order alone.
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
    // Inputs b and a, output c, default input a and no default output give
    // "in:a,b|out:c|din:a|dout:-".
    return "in:" + sortedJoined(std::move(inputs)) + "|out:" + sortedJoined(std::move(outputs)) +
           "|din:" + defaultInput.value_or("-") + "|dout:" + defaultOutput.value_or("-");
}

std::string DeviceChangeFilter::signature(const nlohmann::json& list) {
    auto uids = [&](const char* key) {
        std::vector<std::string> out;
        auto it = list.find(key);
        if (it == list.end() || !it->is_array()) return out;
        for (const auto& entry : *it) {
            if (!entry.is_object()) continue;
            auto uid = entry.find("uid");
            if (uid != entry.end() && uid->is_string()) out.push_back(uid->get<std::string>());
        }
        return out;
    };
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = list.find(key);
        if (it == list.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    return signature(uids("inputs"), uids("outputs"), text("defaultInput"), text("defaultOutput"));
}

bool DeviceChangeFilter::shouldEmit(const std::string& signature) {
    // Compared before last is overwritten, or no change would ever show.
    const bool changed = last.has_value() && *last != signature;
    last = signature;
    return changed;
}

}  // namespace ovra
