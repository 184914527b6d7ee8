// SPDX-License-Identifier: MIT
// heightfield._heightfield: the calls of the Python package, grids as
// NumPy float32 arrays of shape (height, width), read and written through
// the library's own readers and writers, from files or from memory. Error,
// Outcome and convert_many are Python, in heightfield/__init__.py, which
// hands its Error classes to this module when it imports it.
#include "heightfield.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Library text may hold any bytes (file names, echoed PGM comments); the
// ones that are not UTF-8 show as \xNN instead of failing the call.
py::str text_of(std::string_view bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The package's Error, and its factory for the Error that is also an
// OSError, as the package hands them over once it has made them
// (register_errors). Never released: a failure may be raised until the
// interpreter ends. Used with the GIL held only.
struct package_errors {
    PyObject* error = nullptr;
    PyObject* file_error = nullptr;
};

package_errors& registered_errors() {
    static package_errors errors;
    return errors;
}

void register_errors(const py::object& error, const py::object& file_error) {
    if (!PyExceptionClass_Check(error.ptr())) throw py::type_error("error must be an exception class");
    if (!PyCallable_Check(file_error.ptr())) throw py::type_error("file_error must be callable");
    package_errors& errors = registered_errors();
    PyObject* const old_error = errors.error;
    PyObject* const old_file_error = errors.file_error;
    errors.error = py::object(error).release().ptr();
    errors.file_error = py::object(file_error).release().ptr();
    Py_XDECREF(old_error);
    Py_XDECREF(old_file_error);
}

// A file the system refused to open, read, create or write, as open()
// and write() would have raised it: the library says so itself, with the
// errno and the file. A file that ended early has no errno and stays a
// plain Error, as does anything about the contents.
bool is_system_failure(const heightfield::error& e) {
    return (e.kind == heightfield::error_kind::input_file || e.kind == heightfield::error_kind::output_file) &&
           e.system_errno != 0;
}

// The library's lines are kept while the GIL is released and written to
// sys.stdout and sys.stderr afterwards, in their order, so that a notebook
// shows them in the cell that made them.
class collecting_sink : public heightfield::message_sink {
public:
    void out(std::string_view text) override { add(false, text); }
    void err(std::string_view text) override { add(true, text); }

    void write_to_python() {
        std::vector<std::pair<bool, std::string>> chunks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            chunks.swap(chunks_);
        }
        if (chunks.empty()) return;
        py::module_ sys = py::module_::import("sys");
        for (const auto& [to_stderr, text] : chunks) {
            py::object stream = sys.attr(to_stderr ? "stderr" : "stdout");
            if (!stream.is_none()) stream.attr("write")(text_of(text));
        }
    }

private:
    void add(bool to_stderr, std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!chunks_.empty() && chunks_.back().first == to_stderr)
            chunks_.back().second.append(text);
        else
            chunks_.emplace_back(to_stderr, std::string(text));
    }

    std::mutex mutex_;
    std::vector<std::pair<bool, std::string>> chunks_;
};

// Runs work without the GIL, with a sink when verbose; the lines reach
// Python also when the work fails.
template <typename Work>
auto run_released(bool verbose, Work&& work) {
    collecting_sink sink;
    heightfield::message_sink* messages = verbose ? &sink : nullptr;
    try {
        auto result = [&] {
            py::gil_scoped_release released;
            return work(messages);
        }();
        sink.write_to_python();
        return result;
    } catch (...) {
        sink.write_to_python();
        throw;
    }
}

// What os.fsencode gives, without a call into Python for str and bytes,
// the names that batches of tiles are made of.
std::string path_bytes(const py::object& path) {
    if (PyBytes_Check(path.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(path));
    if (PyUnicode_Check(path.ptr())) {
        PyObject* const encoded = PyUnicode_EncodeFSDefault(path.ptr());
        if (encoded == nullptr) throw py::error_already_set();
        return std::string(py::reinterpret_steal<py::bytes>(encoded));
    }
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return std::string(encoded);
}

std::optional<file_format> format_arg(const std::optional<std::string>& letters) {
    if (!letters) return std::nullopt;
    const std::optional<file_format> format = heightfield::format_from_letters(*letters);
    if (!format) throw py::value_error("Unknown format \"" + *letters + "\"");
    return format;
}

// None, or a whole number of cells from 0 to 2**64 - 1: anything but an
// int is a TypeError (True and False are not numbers of cells), an int out
// of range a ValueError.
std::optional<std::uint64_t> max_cells_arg(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    const char* const wanted = "max_cells must be None or a whole number from 0 to 2**64 - 1";
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) throw py::type_error(wanted);
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(wanted);
    }
    return std::uint64_t{n};
}

// Hands the grid's block to a NumPy array: the array's base is a capsule
// that frees the block, so nothing is copied.
py::array_t<float> to_array(height_grid grid) {
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(grid.height),
                                         static_cast<py::ssize_t>(grid.width)};
    std::unique_ptr<float, void (*)(float*)> cells(grid.values.release(), [](float* p) { std::free(p); });
    if (!cells) return py::array_t<float>(shape);  // no cells, so no block
    py::capsule owner(cells.get(), [](void* p) { std::free(p); });
    float* data = cells.release();
    return py::array_t<float>(shape, data, owner);
}

// The array's cells as a grid that borrows them. The shape is checked
// before any conversion, so that a huge broadcast view is refused, not
// copied; the conversion happens only when the array is not already
// aligned C-contiguous float32.
struct borrowed_grid {
    py::array cells;
    height_grid grid;
};

// NumPy's TypeError stays a TypeError, anything else is a wrong value.
[[noreturn]] void rethrow_as_numpy_did(const py::error_already_set& e, const std::string& what) {
    if (e.matches(PyExc_TypeError)) throw py::type_error(what + e.what());
    throw py::value_error(what + e.what());
}

borrowed_grid grid_from(const py::object& array) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array any;
    try {
        any = numpy.attr("asarray")(array);
    } catch (py::error_already_set& e) {
        rethrow_as_numpy_did(e, "Cannot make an array of the argument: ");
    }
    if (any.ndim() != 2)
        throw py::value_error("A heightfield needs a 2-D array (height, width), not " +
                              std::to_string(any.ndim()) + "-D");
    const auto rows = static_cast<std::uint64_t>(any.shape(0));
    const auto columns = static_cast<std::uint64_t>(any.shape(1));
    if (rows > UINT32_MAX || columns > UINT32_MAX || !heightfield::grid_fits(columns, rows))
        throw py::value_error("A " + std::to_string(columns) + "x" + std::to_string(rows) +
                              " grid is too large: each side must fit in 32 bits and its cells in one block");
    borrowed_grid out;
    try {
        out.cells = numpy.attr("require")(any, numpy.attr("float32"), py::make_tuple("C", "A"));
    } catch (py::error_already_set& e) {
        rethrow_as_numpy_did(e, "Cannot convert the array to float32: ");
    }
    // Writers only read the cells, so a read-only array may lend them too.
    float* cells = static_cast<float*>(const_cast<void*>(out.cells.data()));
    out.grid.width = static_cast<std::uint32_t>(columns);
    out.grid.height = static_cast<std::uint32_t>(rows);
    out.grid.values = heightfield::cell_block::borrowed(cells, static_cast<std::size_t>(rows * columns));
    return out;
}

// A contiguous bytes-like object, held for the length of the call.
class byte_view {
public:
    explicit byte_view(const py::object& data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~byte_view() { PyBuffer_Release(&view_); }
    byte_view(const byte_view&) = delete;
    byte_view& operator=(const byte_view&) = delete;

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// What read() and write() take for a path; anything else with read() or
// write() is a file object.
bool is_path(const py::handle& object) {
    return PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || py::hasattr(object, "__fspath__");
}

bool is_file_object(const py::handle& object, const char* call) {
    return !is_path(object) && py::hasattr(object, call);
}

// Heights are bytes: a text file would hand over str, or want it.
void refuse_text_file(const py::object& file, const char* mode) {
    if (py::isinstance(file, py::module_::import("io").attr("TextIOBase")))
        throw py::type_error(std::string("A heightfield is bytes: open the file in binary mode (\"") + mode +
                             "\"), not as text");
}

// The format of a file object's name, as of a path's; a file opened from
// a descriptor has its number for a name, and BytesIO none.
std::optional<file_format> format_of_name(const py::object& file) {
    const py::object name = py::getattr(file, "name", py::none());
    if (!is_path(name)) return std::nullopt;
    return format_from_extension(path_bytes(name));
}

// The rest of a file object's bytes, read as read() reads a file of its
// name: .pot, .tga and .r16 pick their readers, every other name leaves it
// to the first bytes, which say what the other formats are.
py::array_t<float> read_file_object(const py::object& file, std::optional<file_format> chosen, bool verbose,
                                    std::optional<std::uint64_t> limit) {
    refuse_text_file(file, "rb");
    if (!chosen) {
        const std::optional<file_format> named = format_of_name(file);
        if (named && heightfield::read_by_name(*named)) chosen = named;
    }
    const py::object data = file.attr("read")();
    const byte_view view(data);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_bytes(view.bytes(), chosen, messages, limit);
    }));
}

// Hands every byte to write(). A raw file may take only some of them in
// one call, and says how many; the rest follows as a view, not a copy.
// Any answer that is not a count (None, from many file-likes) means all.
void write_all(const py::object& file, const py::bytes& data) {
    const py::object write = file.attr("write");
    const auto size = static_cast<py::ssize_t>(PyBytes_GET_SIZE(data.ptr()));
    py::object rest = data;
    py::object view;
    py::ssize_t done = 0;
    for (;;) {
        const py::object taken = write(rest);
        if (!py::isinstance<py::int_>(taken)) return;
        const py::ssize_t count = PyLong_AsSsize_t(taken.ptr());
        if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (count >= size - done) return;
        if (count <= 0) {
            PyErr_SetString(PyExc_OSError, "The file object's write() took none of the bytes");
            throw py::error_already_set();
        }
        done += count;
        if (!view) {
            view = py::reinterpret_steal<py::object>(PyMemoryView_FromObject(data.ptr()));
            if (!view) throw py::error_already_set();
        }
        rest = view[py::slice(done, size, 1)];
    }
}

void write_file_object(const py::object& file, const py::object& array, std::optional<file_format> chosen,
                       bool verbose) {
    refuse_text_file(file, "wb");
    if (!chosen) chosen = format_of_name(file);
    if (!chosen)
        throw py::value_error(
            "Cannot tell the format of a file object without a name ending in a format's extension: give "
            "format= (see WRITABLE)");
    const borrowed_grid source = grid_from(array);
    const py::bytes data = [&] {
        const std::vector<std::uint8_t> encoded = run_released(verbose, [&](heightfield::message_sink* messages) {
            return heightfield::write_bytes(source.grid, *chosen, messages);
        });
        return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
    }();
    write_all(file, data);
}

py::array_t<float> read_path(const py::object& path, const std::optional<std::string>& format, bool verbose,
                             const py::object& max_cells) {
    const bool file_object = is_file_object(path, "read");
    const std::string name = file_object ? std::string() : path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    if (file_object) return read_file_object(path, chosen, verbose, limit);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_file(name, chosen, messages, limit);
    }));
}

void write_path(const py::object& path, const py::object& array, const std::optional<std::string>& format,
                bool verbose) {
    const bool file_object = is_file_object(path, "write");
    const std::string name = file_object ? std::string() : path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    if (file_object) return write_file_object(path, array, chosen, verbose);
    const borrowed_grid source = grid_from(array);
    run_released(verbose, [&](heightfield::message_sink* messages) {
        heightfield::write_file(name, source.grid, chosen, messages);
        return 0;
    });
}

py::array_t<float> loads(const py::object& data, const std::optional<std::string>& format, bool verbose,
                         const py::object& max_cells) {
    const std::optional<file_format> chosen = format_arg(format);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    // Bytes first: an mmap has read() too, and is read in place.
    if (!PyObject_CheckBuffer(data.ptr()) && is_file_object(data, "read"))
        return read_file_object(data, chosen, verbose, limit);
    const byte_view view(data);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_bytes(view.bytes(), chosen, messages, limit);
    }));
}

py::bytes dumps(const py::object& array, const std::string& format, bool verbose) {
    const file_format chosen = *format_arg(format);
    const borrowed_grid source = grid_from(array);
    const std::vector<std::uint8_t> encoded = run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::write_bytes(source.grid, chosen, messages);
    });
    return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
}

// The options of valeshift as convert() takes them. pybind11 has made band
// a list of floats (a TypeError for anything else); more than one option
// is refused, as the library refuses it.
heightfield::convert_options convert_options_of(bool negate, bool rescale,
                                                const std::optional<std::vector<double>>& band) {
    heightfield::convert_options options;
    options.negate = negate;
    options.rescale = rescale;
    if (band) {
        if (band->size() != 1 && band->size() != 2) throw py::value_error("band must be (fmin,) or (fmin, fmax)");
        options.band = heightfield::threshold_band{(*band)[0], band->size() == 2 ? (*band)[1] : 1.0};
    }
    try {
        heightfield::check_convert_options(options);
    } catch (const heightfield::error& e) {
        // A wrong value, as Python reports one: the library's text without
        // its line feed.
        std::string text = e.what();
        if (!text.empty() && text.back() == '\n') text.pop_back();
        throw py::value_error(text);
    }
    return options;
}

void convert_path(const py::object& src, const py::object& dst, bool negate, bool rescale,
                  const std::optional<std::vector<double>>& band, bool verbose, const py::object& max_cells) {
    const std::string from = path_bytes(src);
    const std::string to = path_bytes(dst);
    const heightfield::convert_options options = convert_options_of(negate, rescale, band);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    run_released(verbose, [&](heightfield::message_sink* messages) {
        heightfield::convert(from, to, options, messages, limit);
        return 0;
    });
}

// convert()'s checks alone, for convert_many to refuse a malformed job
// before any job runs.
void check_convert(const py::object& src, const py::object& dst, bool negate, bool rescale,
                   const std::optional<std::vector<double>>& band, const py::object& max_cells) {
    path_bytes(src);
    path_bytes(dst);
    convert_options_of(negate, rescale, band);
    max_cells_arg(max_cells);
}

void join_paths(const std::string& direction, const py::object& first, const py::object& second,
                const py::object& dst, bool verbose, const py::object& max_cells) {
    heightfield::direction how = heightfield::direction::horizontal;
    if (direction == "y" || direction == "Y")
        how = heightfield::direction::vertical;
    else if (direction != "x" && direction != "X")
        throw py::value_error("Unknown direction \"" + direction + "\": x joins horizontally, y vertically");
    const std::string a = path_bytes(first);
    const std::string b = path_bytes(second);
    const std::string to = path_bytes(dst);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    run_released(verbose, [&](heightfield::message_sink* messages) {
        heightfield::join(how, a, b, to, messages, limit);
        return 0;
    });
}

// A message as Error shows it: without its final line feed.
py::str message_of(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text_of(text);
}

// An Error says something even when the library gave no text.
py::str error_text(const heightfield::error& e) {
    if (*e.what() == '\0' || std::string_view(e.what()) == "\n")
        return text_of("Failed with status " + std::to_string(e.status));
    return message_of(e.what());
}

// convert_many's and extremes' pool: threads of its own that never take
// the GIL. A Python pool over convert() falls behind on many CPUs, where
// every job waits for the GIL twice.

struct batch_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t done = 0;
    bool cancel = false;
};

// Each worker takes the next job until none is left; `job(i)` records its
// own failure, and the worker goes on.
template <typename Job>
void work_on(std::size_t count, const Job& job, batch_state& state) {
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.cancel || state.next == count) return;
            i = state.next++;
        }
        job(i);
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            ++state.done;
        }
        state.changed.notify_all();
    }
}

// Stops the workers after their current job and joins them, also when the
// caller leaves with an exception (an interrupt, a failing progress bar).
struct batch_threads {
    batch_state& state;
    std::vector<std::thread> threads;
    ~batch_threads() {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.cancel = true;
        }
        if (threads.empty()) return;
        py::gil_scoped_release released;
        for (std::thread& t : threads) t.join();
    }
};

// Jobs 0 .. count - 1 on `threads` threads (>= 1); bar None or a tqdm bar.
// Returns when every job is done.
template <typename Job>
void run_pool(std::size_t count, std::size_t threads, const py::object& bar, const Job& job) {
    threads = std::min(threads, count);
    batch_state state;
    batch_threads pool{state, {}};
    {
        py::gil_scoped_release released;
        try {
            for (std::size_t k = 0; k < threads; ++k)
                pool.threads.emplace_back([&] { work_on(count, job, state); });
        } catch (const std::system_error&) {
            // Fewer threads do the same jobs, only later.
        }
        if (pool.threads.empty()) work_on(count, job, state);
    }
    // The GIL is taken back a few times a second only: for the bar and for
    // Ctrl-C, which stops the batch after the current jobs.
    std::size_t shown = 0;
    for (;;) {
        std::size_t done = 0;
        {
            py::gil_scoped_release released;
            std::unique_lock<std::mutex> lock(state.mutex);
            state.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return state.done == count; });
            done = state.done;
        }
        if (!bar.is_none() && done > shown) bar.attr("update")(done - shown);
        shown = done;
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        if (done == count) break;
    }
}

struct batch_job {
    std::string src;
    std::string dst;
    heightfield::convert_options options;
    std::optional<std::uint64_t> max_cells;
};

struct batch_result {
    int status = 0;
    std::string message;
};

// jobs: (src, dst, negate, rescale, band, max_cells) as convert_many has
// checked them; threads >= 1; bar None or a tqdm bar. One (status,
// message) per job, in the jobs' order.
py::list run_batch(const py::list& jobs, std::size_t threads, const py::object& bar) {
    std::vector<batch_job> batch;
    batch.reserve(jobs.size());
    for (const py::handle item : jobs) {
        const py::tuple fields = py::reinterpret_borrow<py::tuple>(item);
        batch_job job;
        job.src = path_bytes(fields[0]);
        job.dst = path_bytes(fields[1]);
        job.options = convert_options_of(fields[2].cast<bool>(), fields[3].cast<bool>(),
                                         fields[4].cast<std::optional<std::vector<double>>>());
        job.max_cells = max_cells_arg(fields[5]);
        batch.push_back(std::move(job));
    }
    std::vector<batch_result> results(batch.size());
    run_pool(batch.size(), threads, bar, [&](std::size_t i) {
        batch_result& r = results[i];
        try {
            heightfield::convert(batch[i].src, batch[i].dst, batch[i].options, nullptr, batch[i].max_cells);
        } catch (const heightfield::error& e) {
            r.status = e.status;
            r.message = e.what();
        } catch (const std::exception& e) {
            r.status = 1;
            r.message = e.what();
        } catch (...) {
            r.status = 1;
            r.message = "Unknown failure\n";
        }
    });
    py::list outcomes;
    for (const batch_result& r : results) outcomes.append(py::make_tuple(r.status, message_of(r.message)));
    return outcomes;
}

// The extremes of a set from its files', taken in the paths' order with
// the scan's strict comparisons, so that of equal heights the first
// stays. A NaN extreme (what -rescale finds for a Matlab file whose first
// cell is NaN) stays NaN rather than being passed over.
heightfield::height_extremes joint_extremes(const std::vector<heightfield::height_extremes>& found) {
    heightfield::height_extremes joint;
    for (const heightfield::height_extremes& f : found) {
        if (!f.any) continue;
        if (!joint.any) {
            joint = f;
            continue;
        }
        if (!std::isnan(joint.min) && (std::isnan(f.min) || f.min < joint.min)) joint.min = f.min;
        if (!std::isnan(joint.max) && (std::isnan(f.max) || f.max > joint.max)) joint.max = f.max;
    }
    return joint;
}

// paths: names as os.fsencode gives them; threads >= 1. (lo, hi) as
// Python floats, or None when no file has a cell. When files fail, the
// first of them in the paths' order raises what read() raises for it,
// once every file has been read.
py::object extremes_of(const py::list& paths, std::size_t threads, const py::object& max_cells) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const py::handle path : paths) names.push_back(path_bytes(py::reinterpret_borrow<py::object>(path)));
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    std::vector<heightfield::height_extremes> found(names.size());
    std::vector<std::exception_ptr> failures(names.size());
    run_pool(names.size(), threads, py::none(), [&](std::size_t i) {
        try {
            found[i] = heightfield::extremes(names[i], nullptr, limit);
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
    const heightfield::height_extremes joint = joint_extremes(found);
    if (!joint.any) return py::none();
    return py::make_tuple(static_cast<double>(joint.min), static_cast<double>(joint.max));
}

// ---- Tiles ----

py::str path_text(const std::string& path) {
    return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

heightfield::tile_naming naming_of(std::uint32_t start, const std::optional<std::uint32_t>& digits,
                                   const std::string& y_origin) {
    if (start > 1) throw py::value_error("start must be 0 or 1");
    if (y_origin != "top" && y_origin != "bottom") throw py::value_error("y_origin must be \"top\" or \"bottom\"");
    if (digits && *digits > 10) throw py::value_error("digits must be at most 10");
    return {start, digits.value_or(0), y_origin == "bottom"};
}

py::list cut_tiles(const py::object& src, std::uint32_t side, const py::object& pattern, std::uint32_t overlap,
                   const py::object& pad, bool partial, const std::optional<std::string>& engine, std::uint32_t start,
                   const std::optional<std::uint32_t>& digits, const std::string& y_origin, bool negate, bool rescale,
                   const std::optional<std::vector<double>>& band, const py::object& max_cells, bool verbose) {
    heightfield::cut_options options;
    options.overlap = overlap;
    options.overlap_given = overlap != 1;
    if (py::isinstance<py::str>(pad)) {
        const std::string how = pad.cast<std::string>();
        if (how == "edge")
            options.fit = heightfield::tile_fit::edge;
        else if (how != "error")
            throw py::value_error("pad must be \"error\", \"edge\" or a height");
    } else {
        options.fit = heightfield::tile_fit::value;
        options.pad_value = static_cast<float>(pad.cast<double>());
    }
    if (partial) {
        if (options.fit != heightfield::tile_fit::exact) throw py::value_error("pad and partial exclude each other");
        options.fit = heightfield::tile_fit::partial;
    }
    if (engine) {
        const std::pair<const char*, heightfield::tile_engine> engines[] = {
            {"unreal", heightfield::tile_engine::unreal},
            {"unity", heightfield::tile_engine::unity},
            {"hterrain", heightfield::tile_engine::hterrain},
            {"terrain3d", heightfield::tile_engine::terrain3d}};
        bool known = false;
        for (const auto& [name, value] : engines)
            if (*engine == name) {
                options.engine = value;
                known = true;
            }
        if (!known) throw py::value_error("engine must be \"unreal\", \"unity\", \"hterrain\" or \"terrain3d\"");
    }
    options.naming = naming_of(start, digits, y_origin);
    options.convert = convert_options_of(negate, rescale, band);
    options.max_cells = max_cells_arg(max_cells);
    const std::string from = path_bytes(src);
    const std::string names = path_bytes(pattern);
    const std::vector<heightfield::tile_record> records = run_released(verbose, [&](heightfield::message_sink* m) {
        return heightfield::cut(from, side, names, options, m);
    });
    py::list out;
    for (const heightfield::tile_record& r : records) {
        py::dict d;
        d["x"] = r.x;
        d["y"] = r.y;
        d["first_row"] = r.first_row;
        d["first_column"] = r.first_column;
        d["width"] = r.width;
        d["height"] = r.height;
        d["path"] = path_text(r.path);
        out.append(d);
    }
    return out;
}

heightfield::set_options set_options_of(std::uint32_t overlap, std::uint32_t start,
                                        const std::optional<std::uint32_t>& digits, const std::string& y_origin,
                                        bool partial, const py::object& max_cells) {
    heightfield::set_options options;
    options.overlap = overlap;
    options.naming = naming_of(start, digits, y_origin);
    options.partial = partial;
    options.max_cells = max_cells_arg(max_cells);
    return options;
}

void stitch_tiles(const py::object& pattern, const py::object& dst, std::uint32_t overlap, std::uint32_t start,
                  const std::optional<std::uint32_t>& digits, const std::string& y_origin, bool partial,
                  const std::optional<std::pair<std::uint32_t, std::uint32_t>>& crop, const py::object& max_cells,
                  bool verbose) {
    heightfield::set_options options = set_options_of(overlap, start, digits, y_origin, partial, max_cells);
    if (crop) options.crop = heightfield::tile_crop{crop->first, crop->second};
    const std::string names = path_bytes(pattern);
    const std::string to = path_bytes(dst);
    run_released(verbose, [&](heightfield::message_sink* m) {
        heightfield::stitch(names, to, options, m);
        return 0;
    });
}

py::dict check_tiles(const py::object& pattern, std::uint32_t overlap, std::uint32_t start,
                     const std::optional<std::uint32_t>& digits, const std::string& y_origin, bool partial,
                     const py::object& max_cells, bool verbose) {
    const heightfield::set_options options = set_options_of(overlap, start, digits, y_origin, partial, max_cells);
    const std::string names = path_bytes(pattern);
    const heightfield::set_report report = run_released(
        verbose, [&](heightfield::message_sink* m) { return heightfield::check(names, options, m); });
    py::list seams;
    for (const heightfield::seam_report& s : report.seams)
        seams.append(py::make_tuple(path_text(s.first), path_text(s.second), s.equal, s.largest_difference));
    py::list sizes;
    for (const std::string& line : report.wrong_sizes) sizes.append(message_of(line));
    py::dict d;
    d["ok"] = report.ok;
    d["columns"] = report.columns;
    d["rows"] = report.rows;
    d["seams"] = seams;
    d["wrong_sizes"] = sizes;
    return d;
}

}  // namespace

PYBIND11_MODULE(_heightfield, m) {
    m.doc() = "The compiled calls of the heightfield package; import heightfield instead.";

    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const heightfield::error& e) {
            const package_errors& errors = registered_errors();
            if (!errors.error) {
                // Only a module loaded apart from its package gets here.
                PyErr_SetObject(PyExc_RuntimeError, error_text(e).ptr());
                return;
            }
            py::object instance;
            if (is_system_failure(e)) {
                const py::object filename =
                    e.path.empty() ? py::none() : py::module_::import("os").attr("fsdecode")(py::bytes(e.path));
                instance = py::reinterpret_borrow<py::object>(errors.file_error)(error_text(e), e.status,
                                                                                 e.system_errno, filename);
            } else {
                instance = py::reinterpret_borrow<py::object>(errors.error)(error_text(e), e.status);
            }
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
        }
    });

    m.def("register_errors", &register_errors, py::arg("error"), py::arg("file_error"),
          "Called by the package once: error(message, status) makes the Error of a\n"
          "failure, file_error(message, status, errno, filename) the one for a\n"
          "file the system refused, which is also the OSError of the errno.");
    m.attr("READABLE") = py::tuple(py::cast(heightfield::readable_formats()));
    m.attr("WRITABLE") = py::tuple(py::cast(heightfield::writable_formats()));
    m.attr("__version__") = heightfield_version();
    m.def("read", &read_path, py::arg("path"), py::arg("format") = py::none(), py::arg("verbose") = false,
          py::kw_only(), py::arg("max_cells") = py::none(),
          "Reads a heightfield file into a float32 array of shape (height, width).\n"
          "path is a path or a binary file object (anything with read(), such as\n"
          "open(name, \"rb\") or io.BytesIO), of which the rest is read. Without a\n"
          "format the name decides as in valeshift: .pot, .tga and .r16 choose\n"
          "their readers, every other file is recognised by its first bytes; a file\n"
          "object's name attribute counts as its name, and one without goes by\n"
          "its bytes. With a format (see READABLE) that format's reader is used\n"
          "whatever the name. The array owns the library's block of cells:\n"
          "nothing is copied. With max_cells, a file whose header claims a grid\n"
          "of more cells raises Error before anything is allocated.");
    m.def("write", &write_path, py::arg("path"), py::arg("array"), py::arg("format") = py::none(),
          py::arg("verbose") = false,
          "Writes a 2-D array (height, width), converted to float32, in the format\n"
          "of the name's extension (or the given one), byte for byte as valeshift\n"
          "writes the same grid. path is a path or a binary file object (anything\n"
          "with write(), such as open(name, \"wb\") or io.BytesIO); the name of a\n"
          "file object is its name attribute, and one whose name has no known\n"
          "extension needs a format (ValueError otherwise). An aligned\n"
          "C-contiguous float32 array is written from its own memory; any other\n"
          "array is converted once.");
    m.def("loads", &loads, py::arg("data"), py::arg("format") = py::none(), py::arg("verbose") = false,
          py::kw_only(), py::arg("max_cells") = py::none(),
          "Reads a heightfield from a bytes-like object. Without a format the\n"
          "content decides: P5 or P2 is PGM, GI is GIF, 0x89 P is PNG, anything else Matlab;\n"
          "POT, Targa and R16 need format=\"pot\", \"tga\" or \"r16\". A binary file\n"
          "object in place of the bytes is read as read() reads it. max_cells as in read().");
    m.def("dumps", &dumps, py::arg("array"), py::arg("format"), py::arg("verbose") = false,
          "The bytes write() would put in a file of that format.");
    m.def("check_convert", &check_convert, py::arg("src"), py::arg("dst"), py::kw_only(),
          py::arg("negate") = false, py::arg("rescale") = false, py::arg("band") = py::none(),
          py::arg("max_cells") = py::none(), "Raises what convert() would raise for its arguments alone.");
    m.def("run_batch", &run_batch, py::arg("jobs"), py::arg("threads"), py::arg("bar"),
          "convert_many's jobs, checked, on a pool of threads of its own.");
    m.def("extremes", &extremes_of, py::arg("paths"), py::arg("threads"), py::arg("max_cells"),
          "heightfield.extremes' pass over a list of paths, on a pool of threads of\n"
          "its own: (lo, hi), or None for a set without cells; the first failure\n"
          "in the paths' order raises as read() raises it.");
    m.def("convert", &convert_path, py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("negate") = false,
          py::arg("rescale") = false, py::arg("band") = py::none(), py::arg("verbose") = false,
          py::arg("max_cells") = py::none(),
          "Does what `valeshift src dst [options]` does, in this process: the same\n"
          "output file and the same outcome. negate=True is -negate, rescale=True\n"
          "-rescale, band=(fmin,) or (fmin, fmax) the thresholds (fmax 1 when\n"
          "only fmin is given); at most one of them. A failure raises Error with\n"
          "valeshift's message and exit status. verbose=True prints exactly the\n"
          "program's lines, its standard output to sys.stdout and its standard\n"
          "error to sys.stderr. max_cells limits the grid read, as in read();\n"
          "valeshift has no limit.");
    m.def("join", &join_paths, py::arg("direction"), py::arg("first"), py::arg("second"), py::arg("dst"),
          py::kw_only(), py::arg("verbose") = false, py::arg("max_cells") = py::none(),
          "Does what `valeweld direction first second dst` does, in this process:\n"
          "direction \"x\" puts the grids side by side, \"y\" one above the other.\n"
          "Failures and verbose=True as in convert(). max_cells limits both grids\n"
          "read and the joined grid, which is refused before it is allocated.");
    m.def("cut", &cut_tiles, py::arg("src"), py::arg("side"), py::arg("pattern"), py::kw_only(),
          py::arg("overlap") = 1, py::arg("pad") = "error", py::arg("partial") = false,
          py::arg("engine") = py::none(), py::arg("start") = 0, py::arg("digits") = py::none(),
          py::arg("y_origin") = "top", py::arg("negate") = false, py::arg("rescale") = false,
          py::arg("band") = py::none(), py::arg("max_cells") = py::none(), py::arg("verbose") = false,
          "Does what `valetile cut src side pattern [options]` does: one dict per\n"
          "tile (x, y, first_row, first_column, width, height, path), top row\n"
          "first. pad is \"error\", \"edge\" or a height; failures and verbose=True\n"
          "as in convert().");
    m.def("stitch", &stitch_tiles, py::arg("pattern"), py::arg("dst"), py::kw_only(), py::arg("overlap") = 1,
          py::arg("start") = 0, py::arg("digits") = py::none(), py::arg("y_origin") = "top",
          py::arg("partial") = false, py::arg("crop") = py::none(), py::arg("max_cells") = py::none(),
          py::arg("verbose") = false,
          "Does what `valetile stitch pattern dst [options]` does; crop=(w, h)\n"
          "keeps the top-left w x h cells (-crop w h).");
    m.def("check", &check_tiles, py::arg("pattern"), py::kw_only(), py::arg("overlap") = 1, py::arg("start") = 0,
          py::arg("digits") = py::none(), py::arg("y_origin") = "top", py::arg("partial") = false,
          py::arg("max_cells") = py::none(), py::arg("verbose") = false,
          "What `valetile check pattern [options]` finds, as a dict: ok, columns,\n"
          "rows, seams (first, second, equal, largest difference) and wrong_sizes.\n"
          "A set that cannot be read raises Error.");
}
