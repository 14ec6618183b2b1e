#pragma once

// Output written on a thread of its own, so that the kernel's copy of one chunk of a CSV
// overlaps the formatting of the next.

#include "input.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cubeflat_core {

// Hands what it is given to `inner`, in order, on a thread of its own, a few chunks behind.
// For a sink whose writes end soon (a regular file), since the thread is waited for. The
// thread blocks every signal, which then reach the threads that take them now.
class write_behind : public byte_sink {
public:
    explicit write_behind(byte_sink& inner);
    // Stops the thread once its write in hand returns, dropping what it has not written.
    ~write_behind() override;
    write_behind(const write_behind&) = delete;
    write_behind& operator=(const write_behind&) = delete;

    // Copies `data` into a buffer of its own for the thread. False once `inner` has refused a
    // write; rethrows what `inner` threw. Allocates a few buffers of the size of the chunks.
    bool write(const char* data, size_t n) override;
    // Waits until `inner` has been handed everything; then as write.
    bool finish();

private:
    void run();
    bool outcome();  // under lock_

    byte_sink& inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> queued_;
    std::vector<std::string> free_;
    size_t in_hand_ = 0;  // buffers queued or being written
    bool refused_ = false;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace cubeflat_core
