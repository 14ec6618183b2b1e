#include "output_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace cubeflat_core {

namespace {

[[noreturn]] void fail(int error) { throw output_open_error(error); }

// Where an output path ends once symbolic links are followed.
struct destination {
    std::string folder;     // without symbolic links
    std::string name;       // the last component, in folder
    struct stat st {};      // of folder/name, itself no symbolic link, when it exists
    bool exists = false;
    long pid = -1;          // with fd >= 0: folder/name is descriptor fd of process pid
    long fd = -1;
};

std::string join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool parse_count(std::string_view text, long& n) {
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, n);
    return !text.empty() && ec == std::errc() && stop == end && n >= 0;
}

// Sets d.pid and d.fd when d names /proc/PID/fd/N or /proc/PID/task/TID/fd/N, where /dev/stdout
// and /dev/fd/N lead once their links are followed.
bool names_descriptor(destination& d) {
    std::string_view folder = d.folder;
    if (folder.size() < 10 || folder.compare(0, 6, "/proc/") != 0 || folder.substr(folder.size() - 3) != "/fd")
        return false;
    std::string_view process = folder.substr(6, folder.size() - 9);  // PID or PID/task/TID
    std::string_view pid = process.substr(0, process.find('/'));
    std::string_view task = process.substr(pid.size());
    long tid = 0;
    bool in_task = task.compare(0, 6, "/task/") == 0 && parse_count(task.substr(6), tid);
    return (task.empty() || in_task) && parse_count(pid, d.pid) && parse_count(d.name, d.fd) && d.fd <= INT_MAX;
}

// Follows symbolic links, in the folders as in the last component, to where the output is.
destination resolve(std::string path) {
    for (int hops = 0; hops <= 40; ++hops) {
        destination d;
        size_t slash = path.rfind('/');
        std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        d.name = path.substr(slash + 1);
        if (d.name.empty() || d.name == "." || d.name == "..") fail(EISDIR);
        char real[PATH_MAX];
        if (!::realpath(folder.c_str(), real)) fail(errno);
        d.folder = real;
        if (names_descriptor(d)) return d;
        d.pid = d.fd = -1;
        std::string full = join(d.folder, d.name);
        if (::lstat(full.c_str(), &d.st) != 0) {
            if (errno != ENOENT) fail(errno);
            return d;
        }
        d.exists = true;
        if (!S_ISLNK(d.st.st_mode)) return d;
        char link[PATH_MAX];
        ssize_t n = ::readlink(full.c_str(), link, sizeof link);
        if (n < 0) fail(errno);
        if (static_cast<size_t>(n) == sizeof link) fail(ENAMETOOLONG);
        path.assign(link, static_cast<size_t>(n));
        if (path[0] != '/') path = join(d.folder, path);
    }
    fail(ELOOP);
}

// A new descriptor of the open file behind descriptor `fd` of process `pid`, sharing its offset.
int copy_descriptor(long pid, int fd) {
    int copy;
    if (pid == ::getpid()) {
        copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    } else {
        int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        copy = process < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
        int error = errno;
        if (process >= 0) ::close(process);
        errno = error;
    }
    if (copy < 0) fail(errno);
    if ((::fcntl(copy, F_GETFL) & O_ACCMODE) == O_RDONLY) {
        ::close(copy);
        fail(EBADF);
    }
    return copy;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A name beside `name` that no other output's temporary file has.
std::string temporary_name(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    // A name of the longest allowed length must still take the suffix.
    return "." + name.substr(0, 200) + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".tmp";
}

}  // namespace

output_file::output_file(const std::string& path) : file_(open(path)) {}

int output_file::open(const std::string& path) {
    if (path.empty()) fail(ENOENT);  // as open("") fails, before "" is taken for a folder
    destination d = resolve(path);
    if (d.fd >= 0) return copy_descriptor(d.pid, static_cast<int>(d.fd));
    if (d.exists && !S_ISREG(d.st.st_mode)) {
        int fd = ::open(join(d.folder, d.name).c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail(errno);
        return fd;
    }
    int folder = ::open(d.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) fail(errno);
    folder_.emplace(folder);
    // Renaming needs only the folder's permission; the file's own is what the caller expects.
    if (d.exists && ::faccessat(folder, d.name.c_str(), W_OK, AT_EACCESS) != 0) fail(errno);
    int fd = create_temporary(folder, d.name);
    name_ = std::move(d.name);
    if (d.exists) {
        // Only root may give a file away; anyone else makes the new file their own.
        [[maybe_unused]] int given = ::fchown(fd, d.st.st_uid, d.st.st_gid);
        ::fchmod(fd, d.st.st_mode & 07777);
    }
    return fd;
}

int output_file::create_temporary(int folder, const std::string& name) {
    // An unnamed file vanishes with the process however it ends (SIGKILL, or SIGTERM where
    // Python leaves the default action); commit() gives it a name. A file system without
    // them, or without /proc to link one through, gets a named one.
    int fd = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0 && ::access(descriptor_path(fd).c_str(), F_OK) == 0) {
        unnamed_ = true;
        return fd;
    }
    if (fd >= 0) ::close(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = temporary_name(name);
        fd = ::openat(folder, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    int error = errno;
    temp_.clear();
    fail(error);
}

bool output_file::link_unnamed() {
    std::string path = descriptor_path(file_.fd());
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = temporary_name(name_);
        if (::linkat(AT_FDCWD, path.c_str(), folder_->fd(), temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) break;
    }
    temp_.clear();
    return false;
}

output_file::~output_file() {
    if (!temp_.empty()) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
}

bool output_file::commit() {
    // Linked while its descriptor is open, under a temporary name, since a link cannot
    // replace the output as a rename does.
    if (unnamed_ && !link_unnamed()) return false;
    if (!file_.close()) return false;
    if (temp_.empty()) return true;
    if (::renameat(folder_->fd(), temp_.c_str(), folder_->fd(), name_.c_str()) != 0) return false;
    temp_.clear();
    return true;
}

}  // namespace cubeflat_core
