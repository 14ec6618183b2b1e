#include "convert.hpp"
#include "info.hpp"
#include "input.hpp"
#include "output_file.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CUBEFLAT_VERSION
#define CUBEFLAT_VERSION "unknown"
#endif

namespace {

const char help_text[] =
    "Usage: cubeflat [--codes] [--no-labels] [--utf8] [--encoding NAME] [--language LANG] [--dates] [--units] [--notes] INPUT [OUTPUT]\n"
    "       cubeflat --info [--language LANG] INPUT\n"
    "Converts a PC-Axis (PX) cube file into long CSV, one row per cell; --info describes it instead.\n"
    "Without OUTPUT, or with '-', the CSV goes to standard output; INPUT '-' reads standard input.\n"
    "  --codes, --no-labels  add a code column per dimension, leave out the label columns\n"
    "  --utf8                write UTF-8, decoded from the file's encoding or from --encoding NAME\n"
    "  --language LANG       write the texts of one of the file's languages\n"
    "  --dates, --units, --notes  add <name>_date (first day of the period) after each time dimension; unit, flag, note at the end\n"
    "  --version             print the version\n"
    "Example: cubeflat --utf8 --language en population.px population.csv\n";

// The reader of our standard output went away: there is no one left to tell.
struct closed_pipe {};

// Owns a file descriptor opened here; standard input and output are never closed.
class owned_fd {
public:
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(const owned_fd&) = delete;
    owned_fd& operator=(const owned_fd&) = delete;
    ~owned_fd() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }
    int get() const { return fd_; }
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return fd <= STDERR_FILENO || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool same_regular_file(const struct stat& a, const struct stat& b) {
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_input(const std::string& path, struct stat& st) {
    int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        if (fd > STDERR_FILENO) ::close(fd);
        throw std::runtime_error("Failed to open input file");
    }
    return fd;
}

// Refuses an output that is the input itself: truncating or appending to it would destroy or
// endlessly grow what is being read.
void refuse_input_as_output(const std::string& path, const struct stat& input) {
    struct stat st;
    bool exists = path == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (exists && same_regular_file(input, st))
        throw std::runtime_error("Input and output paths refer to the same file");
}

// Standard input or output takes part, so the converter works on descriptors.
void convert_standard_streams(const std::string& input, const std::string& output,
                              const cubeflat_core::convert_options& options) {
    struct stat input_stat;
    owned_fd in(open_input(input, input_stat));
    refuse_input_as_output(output, input_stat);
    std::optional<cubeflat_core::output_file> file;
    if (output != "-") file.emplace(output);
    cubeflat_core::file_source reader(in.get(), options.check_interrupt);
    cubeflat_core::file_sink writer(file ? file->fd() : STDOUT_FILENO, options.check_interrupt);
    cubeflat_core::convert_source(reader, writer, options);
    if (writer.error() == EPIPE) throw closed_pipe{};
    if (writer.failed() || (file && !file->commit())) throw std::runtime_error("Failed to write output file");
}

// The signal caught by note_signal, or 0.
volatile std::sig_atomic_t caught_signal = 0;

extern "C" void note_signal(int sig) { caught_signal = sig; }

// Signals that stop a conversion are noted, then acted on by check_interrupt, so that the
// temporary output file is removed on the way out. No SA_RESTART: a blocked read or write
// returns with EINTR and the check runs. A signal ignored by whoever started us stays ignored.
void catch_signals() {
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction noting {};
        noting.sa_handler = note_signal;
        sigemptyset(&noting.sa_mask);
        ::sigaction(sig, &noting, nullptr);
    }
}

struct interrupted {};

void check_interrupt() {
    if (caught_signal) throw interrupted{};
}

// Ends the process by `sig`, as it would have ended without the handler.
[[noreturn]] void die_of(int sig) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);
}

void convert(const std::string& input, const std::string& output, const cubeflat_core::convert_options& options) {
    if (input == "-" || output == "-")
        convert_standard_streams(input, output, options);
    else
        cubeflat_core::convert_paths(input, output, options);
}

void print_info(const std::string& input, const cubeflat_core::convert_options& options) {
    struct stat input_stat;
    owned_fd in(open_input(input, input_stat));
    cubeflat_core::file_source source(in.get(), options.check_interrupt);
    std::string text = cubeflat_core::describe_px(source, options.reading);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw std::runtime_error("Failed to write output file");
}

// Ends printing the help or the version: 0 once standard output has taken it, else 1 with
// the reason, since the exit status is all that tells a script that nothing was printed.
int finish_printing() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fputs(errno == EBADF ? "cubeflat: standard output is closed\n"
                              : "cubeflat: standard output: Failed to write output file\n",
               stderr);
    return 1;
}

// Every failure about the output ends in "output file"; all others concern the input.
std::string path_involved(std::string_view message, const std::string& input, const std::string& output) {
    std::string_view tail = "output file";
    bool about_output = message.size() >= tail.size() && message.substr(message.size() - tail.size()) == tail;
    const std::string& path = about_output ? output : input;
    if (path == "-") return about_output ? "standard output" : "standard input";
    return path;
}

// Opens /dev/null on each closed standard descriptor and returns which were closed. A file
// opened later would otherwise take the number: the input would pass for standard output, or
// an error message would land in the output file.
std::vector<bool> fill_closed_standard_fds() {
    std::vector<bool> closed;
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        closed.push_back(::fcntl(fd, F_GETFD) < 0 && errno == EBADF);
        if (closed.back()) ::open("/dev/null", O_RDWR);
    }
    return closed;
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "cubeflat: %s (see 'cubeflat --help')\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    cubeflat_core::convert_options options;
    bool info = false;
    bool options_done = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg == "-" || arg.empty() || arg[0] != '-') {
            paths.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "--codes") {
            options.include_codes = true;
        } else if (arg == "--no-labels") {
            options.include_labels = false;
        } else if (arg == "--utf8") {
            options.reading.utf8 = true;
        } else if (arg == "--dates") {
            options.extra.dates = true;
        } else if (arg == "--notes") {
            options.extra.notes = true;
        } else if (arg == "--units") {
            options.extra.units = true;
        } else if (arg == "--info") {
            info = true;
        } else if (arg == "--encoding" || arg == "--language") {
            if (++i == argc || !argv[i][0]) return usage_error("option '" + arg + "' needs a value");
            (arg == "--encoding" ? options.reading.encoding : options.reading.language) = argv[i];
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(help_text, stdout);
            return finish_printing();
        } else if (arg == "--version") {
            std::puts("cubeflat " CUBEFLAT_VERSION);
            return finish_printing();
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }
    if (paths.empty()) return usage_error("missing INPUT");
    if (paths.size() > (info ? 1 : 2)) return usage_error("too many arguments");
    const std::string& input = paths[0];
    const std::string output = paths.size() == 2 ? paths[1] : "-";

    std::vector<bool> closed = fill_closed_standard_fds();
    const char* closed_stream = closed[STDIN_FILENO] && input == "-"    ? "input"
                                : closed[STDOUT_FILENO] && output == "-" ? "output"
                                                                         : nullptr;
    if (closed_stream) {
        std::fprintf(stderr, "cubeflat: standard %s is closed\n", closed_stream);
        return 1;
    }

    catch_signals();
    options.check_interrupt = check_interrupt;
    options.strict = true;
    int status = 0;
    try {
        if (info) print_info(input, options);
        else convert(input, output, options);
    } catch (const closed_pipe&) {
        status = 1;
    } catch (const interrupted&) {
        status = 1;
    } catch (const cubeflat_core::option_error& e) {
        std::fprintf(stderr, "cubeflat: %s: %s\n", input == "-" ? "standard input" : input.c_str(), e.what());
        status = 2;
    } catch (const std::exception& e) {
        std::string path = path_involved(e.what(), input, output);
        std::fprintf(stderr, "cubeflat: %s: %s\n", path.c_str(), e.what());
        status = 1;
    }
    if (caught_signal) die_of(caught_signal);
    return status;
}
