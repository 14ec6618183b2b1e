#include "thread_pool.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>

#include <pthread.h>
#include <sched.h>

namespace cubeflat_core {

unsigned available_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace {

// One call of run_tasks: its tasks are taken by number, by the caller and by the pool's
// threads that join it.
struct job {
    size_t n;
    const std::function<void(size_t)>* task;
    unsigned helpers_wanted;  // pool threads that may join
    unsigned helpers = 0;     // pool threads that joined, under the pool's lock
    unsigned working = 0;     // pool threads still in it, under the pool's lock
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    size_t failed_task = SIZE_MAX;
    std::exception_ptr failure;

    // Takes and runs tasks until none is left.
    void work() {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            if (failed.load(std::memory_order_relaxed)) continue;
            try {
                (*task)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failure_lock);
                if (i < failed_task) failed_task = i, failure = std::current_exception();
                failed = true;
            }
        }
    }
};

class pool {
public:
    void run(job& j) {
        std::unique_lock<std::mutex> lock(lock_);
        start_threads();
        if (threads_.empty()) {
            lock.unlock();
            j.work();
            return;
        }
        open_.push_back(&j);
        if (j.helpers_wanted >= threads_.size()) wake_.notify_all();
        else for (unsigned i = 0; i < j.helpers_wanted; ++i) wake_.notify_one();
        lock.unlock();
        j.work();
        lock.lock();
        withdraw(j);
        // The job lives on the caller's stack: no thread may still be in it.
        done_.wait(lock, [&] { return j.working == 0; });
    }

    // Ends the threads at exit, once their jobs are done, so that none outlives the
    // process's static objects; later calls run their tasks on the caller alone.
    void stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(lock_);
            started_ = true;
            stopping_ = true;
            threads.swap(threads_);
            wake_.notify_all();
        }
        for (std::thread& t : threads) t.join();
    }

    // In a child of fork() the threads are gone and the lock may be held by one of them.
    static void forget_after_fork() { shared = new pool(); }

    static pool* shared;

private:
    // The threads block every signal, which then reach the threads that take them now: a
    // signal that should end a blocked read or write on those stops it.
    void start_threads() {
        if (started_) return;
        started_ = true;
        unsigned wanted = available_cores() - 1;
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            threads_.reserve(wanted);
            for (unsigned i = 0; i < wanted; ++i) threads_.emplace_back(&pool::serve, this);
        } catch (const std::system_error&) {
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void withdraw(job& j) {
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (*it == &j) return void(open_.erase(it));
    }

    // A pool thread: joins the oldest open job, works on it, and so on, until stopped.
    void serve() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !open_.empty(); });
            if (open_.empty()) return;
            job& j = *open_.front();
            if (++j.helpers >= j.helpers_wanted) open_.pop_front();
            ++j.working;
            lock.unlock();
            j.work();
            lock.lock();
            withdraw(j);
            if (--j.working == 0) done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<job*> open_;  // jobs that more threads may join
    std::vector<std::thread> threads_;
    bool started_ = false;
    bool stopping_ = false;
};

pool* pool::shared = [] {
    pthread_atfork(nullptr, nullptr, &pool::forget_after_fork);
    return new pool();
}();

// The pool itself is never freed: a thread may still hand it tasks while the process exits.
struct stop_at_exit {
    ~stop_at_exit() { pool::shared->stop(); }
} stopper;

}  // namespace

void run_tasks(size_t n, unsigned threads, const std::function<void(size_t)>& task) {
    job j;
    j.n = n;
    j.task = &task;
    j.helpers_wanted = static_cast<unsigned>(std::min<size_t>(n, threads) - (n > 0 && threads > 0));
    if (j.helpers_wanted == 0) j.work();
    else pool::shared->run(j);
    if (j.failure) std::rethrow_exception(j.failure);
}

}  // namespace cubeflat_core
