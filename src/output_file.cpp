#include "output_file.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cubeflat_core {

namespace {

bool under_proc(const std::string& path) { return path.compare(0, 6, "/proc/") == 0; }

// Follows symbolic links to the path of the file they end at, which need not exist. Sets
// `descriptor` when the way leads through /proc, whose links stand for open descriptors
// rather than for files to replace.
std::string link_target(std::string path, bool& descriptor) {
    for (int hops = 0; hops < 40; ++hops) {
        descriptor = descriptor || under_proc(path);
        struct stat st;
        char link[PATH_MAX];
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        ssize_t n = ::readlink(path.c_str(), link, sizeof link);
        if (n <= 0 || static_cast<size_t>(n) == sizeof link) break;
        std::string next(link, static_cast<size_t>(n));
        if (next[0] != '/') next = path.substr(0, path.rfind('/') + 1) + next;
        path = std::move(next);
    }
    return path;
}

// Creates a new file beside `target`, with the usual permissions of a new file. Returns its
// descriptor, or -1 with errno set.
int create_temporary(const std::string& target, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    size_t name_at = target.rfind('/') + 1;  // 0 without a slash
    // A name of the longest allowed length must still take the suffix.
    std::string prefix = target.substr(0, name_at) + "." + target.substr(name_at, 200) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

output_file::output_file(const std::string& path) : file_(open(path)) {
    if (file_.fd() < 0) throw std::runtime_error("Failed to open output file");
}

int output_file::open(const std::string& path) {
    bool descriptor = false;
    std::string target = link_target(path, descriptor);
    struct stat st;
    bool exists = ::stat(target.c_str(), &st) == 0;
    if (!descriptor && (!exists || S_ISREG(st.st_mode))) {
        int fd = create_temporary(target, temp_);
        if (fd >= 0) {
            target_ = std::move(target);
            if (exists) ::fchmod(fd, st.st_mode & 07777);
            return fd;
        }
        temp_.clear();
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

output_file::~output_file() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool output_file::commit() {
    if (!file_.close()) return false;
    if (temp_.empty()) return true;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
    temp_.clear();
    return true;
}

}  // namespace cubeflat_core
