/*
 * Splits the words of a command line into options and positional words in one left-to-right pass;
 * the lookups then read the stored lists.
 */
#include "runtime/Arguments.h"

namespace ovra {

namespace {
bool isKey(const std::string& s) {
    return s.size() >= 2 && s[0] == '-' && s[1] == '-';
}
}  // namespace

Arguments::Arguments(const std::vector<std::string>& argv) {
    size_t i = 0;
    while (i < argv.size()) {
        const std::string& arg = argv[i];
        if (isKey(arg)) {
            std::string value;
            // The next word becomes the value unless it is itself a key: "--gain -5 --mute" stores
            // "-5" for gain and an empty value for mute.
            if (i + 1 < argv.size() && !isKey(argv[i + 1])) value = argv[i + 1];
            options[arg.substr(2)].push_back(value);
            // An empty value is read again as a positional word.
            i += value.empty() ? 1 : 2;
        } else {
            positional.push_back(arg);
            i += 1;
        }
    }
}

std::optional<std::string> Arguments::value(const std::string& key) const {
    auto it = options.find(key);
    if (it == options.end() || it->second.empty() || it->second.back().empty()) return std::nullopt;
    return it->second.back();
}

std::vector<std::string> Arguments::values(const std::string& key) const {
    auto it = options.find(key);
    return it == options.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace ovra
