#include "column_names.hpp"

#include <unordered_set>

namespace cubeflat_core {

namespace {

std::string folded(const std::string& name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void replace_nul(std::string& name) {
    for (size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at))
        name.replace(at, 1, "\xEF\xBF\xBD");
}

}  // namespace

std::vector<std::string> column_names(const cube& c, bool include_codes, bool include_labels) {
    std::vector<std::string> names;
    for (const cube_dimension& dim : c.dims) {
        if (include_codes && include_labels) {
            names.push_back(dim.name + "_code");
            names.push_back(dim.name + "_label");
        } else if (include_codes || include_labels) {
            names.push_back(dim.name);
        }
    }
    return names;
}

void make_names_unique(std::vector<std::string>& names) {
    std::unordered_set<std::string> taken{"value", "symbol"};
    for (std::string& name : names) {
        replace_nul(name);
        std::string unique = name;
        for (size_t n = 2; !taken.insert(folded(unique)).second; ++n) unique = name + "_" + std::to_string(n);
        name = std::move(unique);
    }
}

}  // namespace cubeflat_core
