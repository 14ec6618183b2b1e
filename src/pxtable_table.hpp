// Internal to the pxtable module: Table, the streams it hands out, and read() and
// read_jsonstat(), which make one.
#pragma once

#include "arrow_stream.hpp"
#include "jsonstat_writer.hpp"
#include "px_metadata.hpp"
#include "px_writer.hpp"
#include "pxtable_io.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cubeflat_pxtable {

// ---- Streams ----

// Builds batches with the interpreter lock released, so that other threads run meanwhile.
// A failure about the content reaches other consumers with `path: ` before its message, as
// read() raises it.
class python_batches : public batch_producer {
public:
    python_batches(std::unique_ptr<px_batches> inner, std::shared_ptr<failure_slot> failures, std::string path)
        : inner_(std::move(inner)), failures_(std::move(failures)), path_(std::move(path)) {}

    void schema(ArrowSchema* out) override { inner_->schema(out); }

    bool next(ArrowArray* out) override {
        // Consumers call this with the lock held or released, from any thread.
        std::optional<gil_released> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        try {
            return inner_->next(out);
        } catch (...) {
            if (failures_) failures_->error = std::current_exception();
            rethrow_named();
        }
    }

    // The thread pulling meanwhile may need the interpreter lock to check for signals.
    void wait_for(std::unique_lock<std::mutex>& stream_lock) override {
        std::optional<gil_released> unlocked;
        if (PyGILState_Check()) unlocked.emplace();
        stream_lock.lock();
    }

private:
    [[noreturn]] void rethrow_named() const {
        try {
            throw;
        } catch (const std::system_error&) {
            throw;
        } catch (const interrupted&) {
            throw;
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            if (path_.empty()) throw;
            throw std::runtime_error(path_ + ": " + e.what());
        }
    }

    std::unique_ptr<px_batches> inner_;
    std::shared_ptr<failure_slot> failures_;
    std::string path_;
};

const char* const stream_capsule_name = "arrow_array_stream";

// Releases a stream unless a consumer moved it away, then frees it.
struct stream_deleter {
    void operator()(ArrowArrayStream* stream) const {
        if (stream->release) stream->release(stream);
        delete stream;
    }
};
using stream_ptr = std::unique_ptr<ArrowArrayStream, stream_deleter>;

py::capsule stream_capsule(stream_ptr stream);

// A stream made for one of Table's own methods, handed to the consumer once.
struct owned_stream {
    stream_ptr stream;

    py::capsule arrow_c_stream(const py::object&) {
        if (!stream) throw py::value_error("the stream was already taken");
        return stream_capsule(std::move(stream));
    }
};

// ---- Metadata ----

// The header's statements in the chosen language as a dict keyed by statement key (see
// statements_in); the first statement of a key wins.
py::dict metadata_of(const dimension_model& model, const cube& c);

// ---- Table ----

struct dimension_info {
    std::string name;
    std::vector<std::string> codes;
    std::vector<std::string> labels;
    std::optional<std::string> time;  // the frequency letter
    std::optional<std::vector<int32_t>> days;  // of a time dimension: per value, or no_date
    dimension_facts facts;

    static py::object text_or_none(const std::string& text) { return text.empty() ? py::object(py::none()) : py::object(py::str(text)); }
    static py::dict dict_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
        py::dict dict;
        for (const auto& [key, text] : pairs) {
            py::str name(key);
            dict[name] = py::str(dict.contains(name) ? dict[name].cast<std::string>() + "\n" + text : text);
        }
        return dict;
    }
    // True for YES, the label of the total otherwise, None for NO or nothing said.
    py::object elimination() const {
        if (facts.elimination == "YES") return py::bool_(true);
        return facts.elimination == "NO" ? py::none() : text_or_none(facts.elimination);
    }
    py::object contents() const {
        if (!facts.content) return py::none();
        py::list contents;
        for (const auto& keywords : facts.contents) contents.append(dict_of(keywords));
        return contents;
    }

    // The first day of each value's period, None for an unknown one; None for a dimension
    // that is no time.
    py::object dates() const {
        if (!days) return py::none();
        py::object fromordinal = py::module_::import("datetime").attr("date").attr("fromordinal");
        constexpr int32_t ordinal_of_1970_01_01 = 719163;
        py::list dates;
        for (int32_t day : *days) dates.append(day == no_date ? py::none() : fromordinal(day + ordinal_of_1970_01_01));
        return dates;
    }
};

class table {
public:
    // Reads the header from `first`, the lock released.
    table(source_spec spec, std::unique_ptr<byte_source> first, py::object filename, px_batches::options opts)
        : spec_(std::move(spec)), filename_(std::move(filename)), opts_(opts),
          shown_(filename_.is_none() ? std::string() : shown_path(filename_)) {
        try {
            gil_released unlocked;
            header_ = px_batches::read_header(*first, opts_, poll_signals);
        } catch (...) {
            raise_failure(std::current_exception(), filename_, true);
        }
    }

    size_t cells() const { return cube_cells(header_->shape); }
    std::vector<dimension_info> dimensions() const {
        std::vector<dimension_info> dimensions;
        for (size_t i = 0; i < header_->shape.dims.size(); ++i) {
            const cube_dimension& d = header_->shape.dims[i];
            dimension_info info{d.name, {}, {}, std::nullopt, std::nullopt, {}};
            for (size_t p = 0; p < d.positions(); ++p) {
                info.codes.emplace_back(d.code(p));
                info.labels.emplace_back(d.label(p));
            }
            const dimension_time& time = header_->meaning.time[i];
            if (time.frequency) info.time = std::string(1, time.frequency);
            if (time.time) info.days = time.days;
            info.facts = header_->meaning.facts[i];
            dimensions.push_back(std::move(info));
        }
        return dimensions;
    }
    std::vector<std::string> languages() const {
        std::vector<std::string> languages;
        for (const std::string& language : header_->model.language_list())
            languages.push_back(header_->shape.decoder->decode(language));
        return languages;
    }
    // Built at every call, so that callers cannot change the table's own.
    py::dict metadata() const { return metadata_of(header_->model, header_->shape); }
    std::string repr() const {
        const cube& c = header_->shape;
        std::string text = "<pxtable.Table " + py::repr(py::str(header_->meaning.title)).cast<std::string>() + ": " +
                           std::to_string(cells()) + " cells; ";
        for (size_t i = 0; i < c.dims.size(); ++i)
            text += (i ? " x " : "") + c.dims[i].name + " (" + std::to_string(c.dims[i].positions()) + ")";
        std::string languages;
        for (const std::string& language : this->languages()) languages += (languages.empty() ? "" : ", ") + language;
        return text + (languages.empty() ? "" : "; languages: " + languages) + ">";
    }
    py::dict symbols() const {
        py::dict symbols;
        for (const auto& [mark, meaning] : header_->meaning.symbols) symbols[py::str(mark)] = py::str(meaning);
        return symbols;
    }

    py::capsule arrow_c_stream(const py::object&) { return stream_capsule(new_stream(nullptr)); }

    // What write() takes from the table: its statements, the values of its dimensions, and
    // its other languages, all from the header model read at read().
    void write_options(px_write_options& opts) const {
        const px_header& h = *header_;
        opts.metadata = statements_in(h.model, h.shape, false);
        opts.domains = domains_of(h.shape);
        opts.translations = translations_of(h.model, h.shape, opts_.reading, poll_signals);
        if (!opts.translations.empty()) opts.language = h.shape.language;
    }

    // The table as one JSON-stat dataset, from a new pass over the data, the lock released.
    // Throws what a pass throws, std::runtime_error("Failed to write output file") once the
    // sink refuses.
    void write_jsonstat_to(byte_sink& sink) const {
        gil_released unlocked;
        std::unique_ptr<byte_source> data = open_data(spec_, header_->data_offset);
        line_reader lines(*data);
        cell_reader cells(lines, {}, header_->shape);
        out_buffer out(sink);
        write_jsonstat(header_->model, header_->shape, header_->meaning, cells, out);
        if (opts_.strict && !out.failed()) cells.require_full_cube();
        out.flush();
        if (out.failed()) throw std::runtime_error("Failed to write output file");
    }
    const py::object& filename() const { return filename_; }

    // Calls `consume` on a stream object, with `kwargs`, and raises the read's own failure, if any, in place
    // of what the consumer raised.
    py::object consume(const py::object& consume, const py::kwargs& kwargs = {}) {
        auto failures = std::make_shared<failure_slot>();
        py::object holder = py::cast(owned_stream{new_stream(failures)});
        // The consumer or its traceback may keep the holder alive; the pass, and the file it
        // holds open, must not outlive this call.
        auto release_untaken = [&] { holder.cast<owned_stream&>().stream.reset(); };
        Py_CLEAR(signal_exception);
        try {
            py::object result = consume(holder, **kwargs);
            release_untaken();
            return result;
        } catch (py::error_already_set&) {
            release_untaken();
            if (failures->error) raise_failure(failures->error, filename_, true);
            throw;
        }
    }

private:
    // Opens a pass over the data, whose header was read at read(), the lock released.
    std::unique_ptr<px_batches> open_pass() {
        try {
            gil_released unlocked;
            return std::make_unique<px_batches>(open_data(spec_, header_->data_offset), header_, opts_, poll_signals);
        } catch (...) {
            raise_failure(std::current_exception(), filename_, true);
        }
    }

    stream_ptr new_stream(std::shared_ptr<failure_slot> failures) {
        stream_ptr stream(new ArrowArrayStream());
        export_stream(std::make_unique<python_batches>(open_pass(), std::move(failures), shown_), stream.get());
        return stream;
    }

    source_spec spec_;
    py::object filename_;
    px_batches::options opts_;
    std::shared_ptr<const px_header> header_;
    std::string shown_;  // the path for messages; empty for a file object
};

// ---- read() ----

// The bytes of what read() returned, copied so that no Python object is touched later.
std::shared_ptr<const std::string> bytes_of(const py::object& result);

// A path is opened again for every stream; what cannot be read twice (a pipe) is read whole
// now. Returns the source of the header. Opens and reads with the lock released, so that a
// thread of this process may feed a FIFO. `filename` is what os.fspath() gave: str or bytes.
std::pair<source_spec, std::unique_ptr<byte_source>> path_source(const py::object& filename);

// Throws TypeError for a source that is neither a path nor a file object, saying how to
// read bytes in memory when it is some.
[[noreturn]] void refuse_source(const py::object& source);

// The flags are True or False (numpy's bool too); anything else, None included, is a
// TypeError.
table read_table(const py::object& source, const py::object& language, const py::object& codes,
                 const py::object& labels, const py::object& encoding, const py::object& strict,
                 const py::object& dates, const py::object& units, const py::object& notes, const std::string& names,
                 const py::object& time, const py::object& allow_sparse, const py::object& threads);

// ---- read_jsonstat() ----

// The flags as read_table's.
table read_jsonstat(const py::object& source, const py::object& codes, const py::object& labels,
                    const py::object& dates, const py::object& units, const py::object& notes);

}  // namespace cubeflat_pxtable
