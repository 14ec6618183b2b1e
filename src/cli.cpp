#include "convert.hpp"
#include "cubeflat.hpp"
#include "info.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef CUBEFLAT_VERSION
#define CUBEFLAT_VERSION "unknown"
#endif

namespace {

const char help_text[] =
    "Usage: cubeflat [--codes] [--no-labels] [--utf8] [--encoding NAME] [--language LANG] INPUT [OUTPUT]\n"
    "       cubeflat --info [--language LANG] INPUT\n"
    "Converts a PC-Axis (PX) cube file into long CSV, one row per cell; --info describes it instead.\n"
    "Without OUTPUT, or with '-', the CSV goes to standard output; INPUT '-' reads standard input.\n"
    "  --codes, --no-labels  add a code column per dimension, leave out the label columns\n"
    "  --utf8                write UTF-8, decoded from the file's encoding or from --encoding NAME\n"
    "  --language LANG       write the texts of one of the file's languages\n"
    "  --version             print the version\n"
    "Example: cubeflat --utf8 --language en population.px population.csv\n";

// Reads a file descriptor in large chunks; a read error is thrown, as the converter expects.
class fd_reader : public std::streambuf {
public:
    explicit fd_reader(int fd) : fd_(fd), buf_(new char[size_]) {}

protected:
    int_type underflow() override {
        ssize_t got;
        do got = ::read(fd_, buf_.get(), size_);
        while (got < 0 && errno == EINTR);
        if (got < 0) throw std::runtime_error("Failed to read input file");
        if (got == 0) return traits_type::eof();
        setg(buf_.get(), buf_.get(), buf_.get() + got);
        return traits_type::to_int_type(buf_[0]);
    }

private:
    static constexpr size_t size_ = size_t(1) << 20;
    int fd_;
    std::unique_ptr<char[]> buf_;
};

// Writes straight to a file descriptor: the converter already hands over large chunks.
// After the first failed write nothing more is written and error() holds its errno.
class fd_writer : public std::streambuf {
public:
    explicit fd_writer(int fd) : fd_(fd) {}
    int error() const { return error_; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::streamsize done = 0;
        while (done < n && !error_) {
            ssize_t put = ::write(fd_, s + done, static_cast<size_t>(n - done));
            if (put > 0) done += put;
            else if (put == 0) error_ = EIO;
            else if (errno != EINTR) error_ = errno;
        }
        return done;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    int fd_;
    int error_ = 0;
};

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
int open_output(const std::string& path, const struct stat& input) {
    struct stat st;
    bool exists = path == "-" ? ::fstat(STDOUT_FILENO, &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (exists && same_regular_file(input, st))
        throw std::runtime_error("Input and output paths refer to the same file");
    if (path == "-") return STDOUT_FILENO;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error("Failed to open output file");
    return fd;
}

// Standard input or output takes part, so the converter works on streams over descriptors.
void convert_streams(const std::string& input, const std::string& output,
                     const cubeflat_core::convert_options& options) {
    struct stat input_stat;
    owned_fd in(open_input(input, input_stat));
    owned_fd out(open_output(output, input_stat));
    fd_reader reader(in.get());
    fd_writer writer(out.get());
    std::istream in_stream(&reader);
    std::ostream out_stream(&writer);
    cubeflat_core::convert_stream(in_stream, out_stream, options);
    if (writer.error() == EPIPE) throw closed_pipe{};
    if (writer.error() || !out.close()) throw std::runtime_error("Failed to write output file");
}

void convert(const std::string& input, const std::string& output, const cubeflat_core::convert_options& options) {
    if (input == "-" || output == "-")
        convert_streams(input, output, options);
    else
        cubeflat_core::convert_files(input, output, options);
}

void print_info(const std::string& input, const cubeflat_core::reading_options& options) {
    struct stat input_stat;
    owned_fd in(open_input(input, input_stat));
    cubeflat_core::file_source source(in.get());
    std::string text = cubeflat_core::describe_px(source, options);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Every failure about the output ends in "output file"; all others concern the input.
std::string path_involved(std::string_view message, const std::string& input, const std::string& output) {
    std::string_view tail = "output file";
    bool about_output = message.size() >= tail.size() && message.substr(message.size() - tail.size()) == tail;
    const std::string& path = about_output ? output : input;
    if (path == "-") return about_output ? "standard output" : "standard input";
    return path;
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
        } else if (arg == "--info") {
            info = true;
        } else if (arg == "--encoding" || arg == "--language") {
            if (++i == argc || !argv[i][0]) return usage_error("option '" + arg + "' needs a value");
            (arg == "--encoding" ? options.reading.encoding : options.reading.language) = argv[i];
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(help_text, stdout);
            return 0;
        } else if (arg == "--version") {
            std::puts("cubeflat " CUBEFLAT_VERSION);
            return 0;
        } else {
            return usage_error("unknown option '" + arg + "'");
        }
    }
    if (paths.empty()) return usage_error("missing INPUT");
    if (paths.size() > (info ? 1 : 2)) return usage_error("too many arguments");
    const std::string& input = paths[0];
    const std::string output = paths.size() == 2 ? paths[1] : "-";

    try {
        if (info) print_info(input, options.reading);
        else convert(input, output, options);
    } catch (const closed_pipe&) {
        return 1;
    } catch (const cubeflat_core::option_error& e) {
        std::fprintf(stderr, "cubeflat: %s: %s\n", input == "-" ? "standard input" : input.c_str(), e.what());
        return 2;
    } catch (const std::exception& e) {
        std::string path = path_involved(e.what(), input, output);
        std::fprintf(stderr, "cubeflat: %s: %s\n", path.c_str(), e.what());
        return 1;
    }
    return 0;
}
