// The checker's core: what it calls and throws while it reads.

#include "check.hpp"
#include "header.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace cubeflat_core;

int checks = 0;
int stop_at = 0;  // the call of the interrupt check that throws; 0 for none
struct stopped {};

void count_checks() {
    if (++checks == stop_at) throw stopped();
}

// One dimension of a million values and as many codes, one repeated at the end.
std::shared_ptr<const std::string> long_lists() {
    std::string values, codes;
    for (int i = 0; i < 1'000'000; ++i) {
        values += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
        codes += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    }
    return std::make_shared<const std::string>("STUB=\"a\";\nVALUES(\"a\")=" + values + ",\"v7\";\nCODES(\"a\")=" +
                                               codes + ",\"c9\";\nDATA=\n1\n");
}

}  // namespace

// The passes over long lists call the interrupt check as the header reader's do, so that the
// check of a long header stops soon after a signal; what the check throws ends check_px.
TEST(Check, PassesOverLongListsCallTheInterruptCheck) {
    auto px = long_lists();
    memory_source for_reading(px);
    line_reader lines(for_reading);
    dimension_model model;
    checks = stop_at = 0;
    read_header(lines, model, count_checks);
    int reading = checks;

    std::vector<std::string> rules;
    auto collect = [&](const finding& f) { rules.push_back(f.rule); };
    memory_source whole(px);
    checks = 0;
    check_px(whole, collect, count_checks);
    EXPECT_GE(checks, reading + 2 * 1'000'000 / (1 << 14));  // an index of each list
    EXPECT_NE(std::find(rules.begin(), rules.end(), "duplicate-code"), rules.end());

    rules.clear();
    memory_source again(px);
    checks = 0;
    stop_at = reading + 1;
    EXPECT_THROW(check_px(again, collect, count_checks), stopped);
    EXPECT_TRUE(rules.empty());
}
