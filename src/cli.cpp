#include "check.hpp"
#include "convert.hpp"
#include "info.hpp"
#include "input.hpp"
#include "output_file.hpp"
#include "thread_pool.hpp"
#include "utils.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    "Usage: cubeflat [--codes] [--no-labels] [--utf8] [--encoding NAME] [--language LANG] [--names code] [--dates] [--units] [--notes] [--time NAME] [--allow-sparse] [--json-stat] [--threads N] INPUT [OUTPUT]\n"
    "       cubeflat --info [--json] [--language LANG] INPUT...  describe files (--json: one object a line)\n"
    "       cubeflat --check [--format json] [--select RULE,...] [--ignore RULE,...] INPUT...  report every fault; exit 1 when one is an error\n"
    "Writes long CSV, one row per cell of a PC-Axis (PX) cube, to OUTPUT or standard output ('-' or none); INPUT '-' reads standard input.\n"
    "  --codes, --no-labels     add a code column per dimension, leave out the label columns (--allow-sparse: write a keyed cube over 1000 times its data)\n"
    "  --utf8, --encoding NAME  write UTF-8, decoded from the file's encoding or from NAME\n"
    "  --language LANG          write the texts of one of the file's languages (--names code: name columns by VARIABLECODE)\n"
    "  --dates, --units, --notes  add <name>_date (first day of the period) after each time dimension (--time NAME names it); unit, flag, note at the end\n"
    "  --json-stat, --threads N  write one JSON-stat 2.0 dataset instead (beside --language, --encoding only); use N threads (default: one per core); --version\n"
    "Example: cubeflat --utf8 tests/data/example.px example.csv\n";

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
    int error = fd < 0 || ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error) {
        if (fd > STDERR_FILENO) ::close(fd);
        throw std::runtime_error(std::string("Failed to open input file: ") + std::strerror(error));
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
    if (file) cubeflat_core::convert_to_file(reader, writer, file->fd(), options);
    else cubeflat_core::convert_source(reader, writer, options);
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
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) {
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
    if (input == "-" || output == "-") {
        convert_standard_streams(input, output, options);
        return;
    }
    // Opened first for the reason of a failure, which the converter's own message leaves out.
    struct stat input_stat;
    owned_fd{open_input(input, input_stat)};
    cubeflat_core::convert_paths(input, output, options);
}

std::string shown_path(const std::string& path) { return path == "-" ? "standard input" : path; }

// Standard output took no more: there is nothing left to describe the other files to.
struct output_refused {};

// Describes one file, in JSON or for people; with several files each description opens with its path.
// Throws output_refused when standard output fails.
void print_info(const std::string& input, const cubeflat_core::convert_options& options, bool json, bool several) {
    struct stat input_stat;
    owned_fd in(open_input(input, input_stat));
    cubeflat_core::file_source source(in.get(), options.check_interrupt);
    std::string text = json ? cubeflat_core::describe_px_json(source, options.reading, input, input_stat.st_size,
                                                              options.check_interrupt) + "\n"
                            : (several ? "File:       " + shown_path(input) + "\n" : "") +
                                  cubeflat_core::describe_px(source, options.reading, options.check_interrupt);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw output_refused();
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

// Describes every file, going on past those that fail: each failure is reported (an `error`
// object in JSON) and makes the status 1, or 2 for an option the file cannot satisfy.
int print_infos(const std::vector<std::string>& paths, const cubeflat_core::convert_options& options, bool json) {
    int status = 0;
    for (const std::string& path : paths) {
        std::string message;
        try {
            print_info(path, options, json, paths.size() > 1);
            continue;
        } catch (const output_refused&) {
            return finish_printing();
        } catch (const cubeflat_core::option_error& e) {
            message = e.what();
            status = 2;
        } catch (const std::runtime_error& e) {
            message = e.what();
            status = std::max(status, 1);
        }
        if (json) {
            std::string line = "{\"path\": ";
            append_json_string(line, cubeflat_core::repaired_utf8(path));
            line += ", \"error\": ";
            append_json_string(line, cubeflat_core::repaired_utf8(message));
            line += "}\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        std::fflush(stdout);
        std::fprintf(stderr, "cubeflat: %s: %s\n", shown_path(path).c_str(), message.c_str());
    }
    return status;
}

void print_finding(const std::string& path, const cubeflat_core::finding& f, bool json) {
    std::string line;
    if (json) {
        line = "{\"file\": ";
        append_json_string(line, cubeflat_core::repaired_utf8(shown_path(path)));
        line += ", \"line\": " + (f.line ? std::to_string(f.line) : "null") + ", \"severity\": \"";
        line += cubeflat_core::severity_name(f.level);
        line += "\", \"rule\": ";
        append_json_string(line, f.rule);
        line += ", \"message\": ";
        append_json_string(line, f.message);
        line += "}\n";
    } else {
        line = shown_path(path) + ":" + std::to_string(f.line) + ": " + cubeflat_core::severity_name(f.level) + ": " +
               f.message + " [" + f.rule + "]\n";
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// Which findings --check shows: those of the --select rules (all when none), but for the
// --ignore rules.
struct rule_filter {
    std::vector<std::string> select, ignore;
    bool shows(const std::string& rule) const {
        auto named = [&](const std::vector<std::string>& rules) { return std::find(rules.begin(), rules.end(), rule) != rules.end(); };
        return (select.empty() || named(select)) && !named(ignore);
    }
};

// Splits RULE,RULE... into `rules`; false, naming it in `unknown`, for a rule no finding has.
bool parse_rules(std::string_view list, std::vector<std::string>& rules, std::string& unknown) {
    while (true) {
        size_t comma = list.find(',');
        std::string rule(list.substr(0, comma));
        if (!cubeflat_core::known_rule(rule)) {
            unknown = rule;
            return false;
        }
        rules.push_back(rule);
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

std::string counted(size_t n, const char* what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// Checks every file and prints the findings `filter` shows, then a summary on standard error;
// 1 when one of them is an error or some file cannot be read. A file that cannot be read is
// reported on standard error, or as an "unreadable" finding in JSON.
int check_files(const std::vector<std::string>& paths, bool json, const rule_filter& filter) {
    int status = 0;
    size_t errors = 0, warnings = 0;
    auto show = [&](const std::string& path, const cubeflat_core::finding& f) {
        if (!filter.shows(f.rule)) return;
        print_finding(path, f, json);
        ++(f.level == cubeflat_core::severity::error ? errors : warnings);
        if (f.level == cubeflat_core::severity::error) status = 1;
    };
    for (const std::string& path : paths) {
        try {
            struct stat input_stat;
            owned_fd in(open_input(path, input_stat));
            cubeflat_core::file_source source(in.get(), check_interrupt);
            cubeflat_core::check_px(source, [&](const cubeflat_core::finding& f) { show(path, f); }, check_interrupt);
        } catch (const std::runtime_error& e) {
            status = 1;
            if (json) {
                show(path, {0, cubeflat_core::severity::error, "unreadable", e.what()});
                continue;
            }
            ++errors;
            std::fflush(stdout);
            std::fprintf(stderr, "cubeflat: %s: %s\n", shown_path(path).c_str(), e.what());
        }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s, %s in %s\n", counted(errors, "error").c_str(), counted(warnings, "warning").c_str(),
                 counted(paths.size(), "file").c_str());
    return status;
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

// A count of threads, 1 or more in decimal digits; one beyond UINT_MAX counts as UINT_MAX.
bool parse_threads(const char* text, unsigned& threads) {
    if (text[0] < '0' || text[0] > '9') return false;
    char* end;
    errno = 0;
    unsigned long long n = std::strtoull(text, &end, 10);
    if (*end || n < 1) return false;
    threads = errno == ERANGE || n > UINT_MAX ? UINT_MAX : static_cast<unsigned>(n);
    return true;
}

int main(int argc, char** argv) {
    cubeflat_core::convert_options options;
    options.threads = cubeflat_core::available_cores();
    bool info = false;
    bool json = false;
    bool check = false;
    bool allow_sparse = false;
    std::string format = "text";
    rule_filter filter;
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
        } else if (arg == "--allow-sparse") {
            allow_sparse = true;
        } else if (arg == "--info") {
            info = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--check") {
            check = true;
        } else if (arg == "--json-stat") {
            options.json_stat = true;
        } else if (arg == "--format") {
            if (++i == argc || !argv[i][0]) return usage_error("option '--format' needs a value");
            format = argv[i];
            if (format != "text" && format != "json") return usage_error("unknown format '" + format + "'");
        } else if (arg == "--select" || arg == "--ignore") {
            if (++i == argc || !argv[i][0]) return usage_error("option '" + arg + "' needs a value");
            std::string unknown;
            if (!parse_rules(argv[i], arg == "--select" ? filter.select : filter.ignore, unknown))
                return usage_error("unknown rule '" + unknown + "'");
        } else if (arg == "--names") {
            if (++i == argc || !argv[i][0]) return usage_error("option '--names' needs a value");
            std::string names = argv[i];
            if (names != "name" && names != "code") return usage_error("unknown names '" + names + "'");
            options.extra.code_names = names == "code";
        } else if (arg == "--time") {
            if (++i == argc || !argv[i][0]) return usage_error("option '--time' needs a value");
            options.extra.time = argv[i];
        } else if (arg == "--threads") {
            if (++i == argc || !argv[i][0]) return usage_error("option '--threads' needs a value");
            if (!parse_threads(argv[i], options.threads)) return usage_error("invalid thread count '" + std::string(argv[i]) + "'");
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
    if (!options.reading.encoding.empty()) options.reading.utf8 = true;
    if (paths.empty()) return usage_error("missing INPUT");
    if (check && info) return usage_error("options '--check' and '--info' exclude each other");
    if (!info && !check && paths.size() > 2) return usage_error("too many arguments");
    if (format != "text" && !check) return usage_error("option '--format' needs '--check'");
    if ((!filter.select.empty() || !filter.ignore.empty()) && !check)
        return usage_error("options '--select' and '--ignore' need '--check'");
    if (json && !info) return usage_error("option '--json' needs '--info'");
    if (options.json_stat && (info || check || options.include_codes || !options.include_labels || options.extra.any()))
        return usage_error("option '--json-stat' takes only '--language' and '--encoding'");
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
    options.refuse_sparse = !allow_sparse;
    int status = 0;
    try {
        if (check) status = check_files(paths, format == "json", filter);
        else if (info) status = print_infos(paths, options, json);
        else convert(input, output, options);
    } catch (const closed_pipe&) {
        status = 1;
    } catch (const interrupted&) {
        status = 1;
    } catch (const cubeflat_core::output_open_error& e) {
        std::fprintf(stderr, "cubeflat: %s: %s: %s\n", output.c_str(), e.what(), std::strerror(e.error()));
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
