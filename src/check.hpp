#pragma once

// The checker: a PX file read once, through the header model and the cell reader that the
// conversion uses, and measured against the format's rules.

#include "input.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace cubeflat_core {

enum class severity { error, warning };

// "error" or "warning".
const char* severity_name(severity level);

// Every rule a finding may name, "unreadable" (the command line's, for a file it cannot read)
// included.
bool known_rule(std::string_view rule);

struct finding {
    uint64_t line;        // from 1
    severity level;
    std::string rule;     // such as "duplicate-value"
    std::string message;  // UTF-8: the file's names and labels decoded as a conversion would
};

// Reads `source` once, to its end, and calls `report` for each finding, in line order. Memory
// does not grow with a dense data section; a keyed one is held as a conversion holds it. A file
// without "DATA=" gets its header checked and one "missing-data" error. Calls `check` (when
// set) every so many header items, as read_header does. Throws nothing of its own but
// std::bad_alloc; exceptions of the source, of `check` and of `report` propagate.
void check_px(byte_source& source, const std::function<void(const finding&)>& report,
              interrupt_check check = nullptr);

}  // namespace cubeflat_core
