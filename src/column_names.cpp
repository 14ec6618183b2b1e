/*
 * Builds the header names for a cube's dimension columns and makes a list of names distinct. The
 * two steps are separate: column_names can return duplicates, and make_names_unique then edits the
 * list in place, comparing names in folded form while the output keeps its own case.
 */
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
    // The search resumes at the replacement itself, which holds no NUL, so the loop ends.
    for (size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at))
        name.replace(at, 1, "\xEF\xBF\xBD");
}

}  // namespace

std::vector<std::string> column_names(const cube& c, bool include_codes, bool include_labels) {
    return column_names(c, include_codes, include_labels, std::vector<bool>(c.dims.size(), false));
}

std::vector<std::string> column_names(const cube& c, bool include_codes, bool include_labels,
                                      const std::vector<bool>& dated, const std::vector<std::string>* bases) {
    std::vector<std::string> names;
    for (size_t d = 0; d < c.dims.size(); ++d) {
        const std::string& base = bases ? (*bases)[d] : c.dims[d].name;
        if (include_codes && include_labels) {
            names.push_back(base + "_code");
            names.push_back(base + "_label");
        } else if (include_codes || include_labels) {
            names.push_back(base);
        }
        if (dated[d]) names.push_back(base + "_date");
    }
    return names;
}

void make_names_unique(std::vector<std::string>& names) { make_names_unique(names, {"value", "symbol"}); }

void make_names_unique(std::vector<std::string>& names, const std::vector<std::string>& reserved) {
    std::unordered_set<std::string> taken(reserved.begin(), reserved.end());
    for (std::string& name : names) {
        replace_nul(name);
        std::string unique = name;
        // A failed insert means the folded name is taken. With "value" reserved, "Value" and then
        // "value" become "Value_2" and "value_3", since "value_2" is already held by the first.
        for (size_t n = 2; !taken.insert(folded(unique)).second; ++n) unique = name + "_" + std::to_string(n);
        name = std::move(unique);
    }
}

}  // namespace cubeflat_core
