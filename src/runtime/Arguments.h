#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ovra {

// The command line without the executable's path: positional words and repeatable "--key value"
// options.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> options;

    Arguments() = default;
    explicit Arguments(const std::vector<std::string>& argv);

    // The key's last value when it is not empty; no fallback to an earlier value.
    std::optional<std::string> value(const std::string& key) const;
    // Every value given for the key, in order.
    std::vector<std::string> values(const std::string& key) const;
    bool has(const std::string& key) const { return options.count(key) != 0; }
};

}  // namespace ovra
