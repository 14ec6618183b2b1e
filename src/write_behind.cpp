/*
 * Passes chunks to another sink through one worker thread. write copies a chunk into a recycled
 * buffer and queues it; run takes the oldest, writes it with the lock released and puts the buffer
 * back among the spare ones. One mutex guards the queue, the spare buffers, the count and the
 * recorded failure, and one condition variable announces changes to them.
 */
#include "write_behind.hpp"

#include <csignal>

#include <pthread.h>

namespace cubeflat_core {

namespace {

// Chunks written or waiting: one being written while the next is formatted.
constexpr size_t most_in_hand = 2;

}  // namespace

write_behind::write_behind(byte_sink& inner) : inner_(inner) {
    // A thread inherits the signal mask of its creator, so the mask is set before the start and
    // put back on both ways out.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        thread_ = std::thread(&write_behind::run, this);
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

write_behind::~write_behind() {
    {
        std::lock_guard<std::mutex> lock(lock_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

bool write_behind::outcome() {
    if (error_) std::rethrow_exception(error_);
    return !refused_;
}

bool write_behind::write(const char* data, size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return in_hand_ < most_in_hand || error_ || refused_; });
    if (error_ || refused_) return outcome();
    std::string buffer;
    if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
    }
    // The copy is made without the lock, so that the worker can finish its chunk meanwhile.
    lock.unlock();
    buffer.assign(data, n);
    lock.lock();
    queued_.push_back(std::move(buffer));
    ++in_hand_;
    changed_.notify_all();
    return true;
}

bool write_behind::finish() {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return in_hand_ == 0 || error_ || refused_; });
    return outcome();
}

void write_behind::run() {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        std::string buffer = std::move(queued_.front());
        queued_.pop_front();
        lock.unlock();
        bool written = false;
        std::exception_ptr error;
        try {
            written = inner_.write(buffer.data(), buffer.size());
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error) error_ = error;
        else if (!written) refused_ = true;
        // Counted down only after the write has returned, so that finish cannot see zero while
        // inner_ is still at work.
        --in_hand_;
        free_.push_back(std::move(buffer));
        changed_.notify_all();
    }
}

}  // namespace cubeflat_core
