// SPDX-License-Identifier: MIT
// The Python module: heightfield grids as NumPy float32 arrays of shape
// (height, width), read and written through the library's own readers and
// writers, from files or from memory.
#include "heightfield.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

// Library text may hold any bytes (file names, echoed PGM comments); the
// ones that are not UTF-8 show as \xNN instead of failing the call.
py::str text_of(std::string_view bytes) {
    // Bytes that are not valid UTF-8 are escaped one by one, so the Latin-1 byte 0xE9 arrives as
    // the four characters \xe9. Null comes back only with a Python error set, which
    // error_already_set carries on.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    // The decoder returns a new reference, so it is stolen here; borrowing it would leak one
    // string per call.
    return py::reinterpret_steal<py::str>(text);
}

// The module's exception class, made once at import; never released, since
// the translator may run until the interpreter is gone.
PyObject* error_class = nullptr;
// convert_many's Outcome, made and kept the same way.
PyObject* outcome_class = nullptr;

// Throws the library's own exception, not a Python one: the translator registered at import turns
// it into heightfield.Error with this status. Code here that catches heightfield::error can
// therefore handle both origins alike.
[[noreturn]] void raise_error(const std::string& message, int status = 1) {
    throw heightfield::error(message, status);
}

// The library's lines are kept while the GIL is released and written to
// sys.stdout and sys.stderr afterwards, in their order, so that a notebook
// shows them in the cell that made them.
class collecting_sink : public heightfield::message_sink {
public:
    void out(std::string_view text) override { add(false, text); }
    void err(std::string_view text) override { add(true, text); }

    // Needs the GIL. The chunks are swapped out first, so that the mutex is not held while a
    // stream's write() runs Python code, and so that a second call finds nothing to write again.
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
            // Python allows sys.stdout and sys.stderr to be None; text for such a stream is
            // dropped.
            if (!stream.is_none()) stream.attr("write")(text_of(text));
        }
    }

private:
    // Joins text to the last chunk while the stream stays the same: out "a", out "b", err "c", out
    // "d" become "ab", "c", "d". The order between the streams is kept, and a UTF-8 character
    // split over two calls is whole again before it is decoded.
    void add(bool to_stderr, std::string_view text) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!chunks_.empty() && chunks_.back().first == to_stderr)
            chunks_.back().second.append(text);
        else
            chunks_.emplace_back(to_stderr, std::string(text));
    }

    // Guards chunks_, which the library fills while the GIL is released and so gives no
    // protection.
    std::mutex mutex_;
    // The flag is true for sys.stderr and false for sys.stdout.
    std::vector<std::pair<bool, std::string>> chunks_;
};

// Runs work without the GIL, with a sink when verbose; the lines reach
// Python also when the work fails.
template <typename Work>
auto run_released(bool verbose, Work&& work) {
    // The work runs without the GIL, so it must not touch Python objects; callers turn their
    // arguments into C++ values first. It must also return something, since its result is stored,
    // which is why the callers with nothing to return give 0.
    collecting_sink sink;
    heightfield::message_sink* messages = verbose ? &sink : nullptr;
    try {
        // The inner lambda limits the release: the GIL is held again once it returns or throws,
        // before the sink writes to Python or the result is returned.
        auto result = [&] {
            py::gil_scoped_release released;
            return work(messages);
        }();
        sink.write_to_python();
        return result;
    } catch (...) {
        // This is also reached when the write after a successful run throws. The sink has been
        // emptied by then, so nothing is written twice and the stream's exception goes on to the
        // caller.
        sink.write_to_python();
        throw;
    }
}

// os.fsencode accepts str, bytes and os.PathLike objects and raises TypeError for others. It gives
// the bytes of the file system's encoding, including names that are not valid text in it.
std::string path_bytes(const py::object& path) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return std::string(encoded);
}

// None stays empty, which leaves the choice of format to the library; letters it does not know
// raise an error. A result for given letters is therefore never empty, which dumps() relies on.
std::optional<file_format> format_arg(const std::optional<std::string>& letters) {
    if (!letters) return std::nullopt;
    const std::optional<file_format> format = heightfield::format_from_letters(*letters);
    if (!format) raise_error("Unknown format \"" + *letters + "\"");
    return format;
}

// None, or a whole number of cells from 0 to 2**64 - 1 (True and False
// are not numbers of cells).
std::optional<std::uint64_t> max_cells_arg(const py::object& value, const std::string& where = "") {
    if (value.is_none()) return std::nullopt;
    const char* const wanted = "max_cells must be None or a whole number from 0 to 2**64 - 1";
    // bool is a subclass of int in Python, so it has to be excluded by a test of its own. The
    // prefix in where names the job when the value comes from a batch.
    if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value)) raise_error(where + wanted);
    const unsigned long long n = PyLong_AsUnsignedLongLong(value.ptr());
    // The error value -1 converts to 2**64 - 1, which is also a valid limit, so only a pending
    // Python error tells them apart. 2**64 - 1 passes, while 2**64 and -1 set OverflowError, which
    // is cleared before the library's error is thrown.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_error(where + wanted);
    }
    return std::uint64_t{n};
}

// Hands the grid's block to a NumPy array: the array's base is a capsule
// that frees the block, so nothing is copied.
py::array_t<float> to_array(height_grid grid) {
    // NumPy's order is rows first: a grid 640 wide and 480 high gets the shape (480, 640).
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(grid.height),
                                         static_cast<py::ssize_t>(grid.width)};
    // Holds the block until the capsule exists, so that it is freed if making the capsule throws.
    std::unique_ptr<float, void (*)(float*)> cells(grid.values.release(), [](float* p) { std::free(p); });
    // The array NumPy makes here keeps the shape, for example (0, 5), although it has no cells.
    if (!cells) return py::array_t<float>(shape);  // no cells, so no block
    py::capsule owner(cells.get(), [](void* p) { std::free(p); });
    // The capsule owns the block from here on, so the unique_ptr must let go before the array is
    // made; otherwise a failure there would free the block twice.
    float* data = cells.release();
    // Because a base is given, the array uses the block in place and keeps a reference to the
    // capsule. Views of the array keep it alive too, so the block is freed after the last of them.
    return py::array_t<float>(shape, data, owner);
}

// The array's cells as a grid that borrows them. The shape is checked
// before any conversion, so that a huge broadcast view is refused, not
// copied; the conversion happens only when the array is not already
// aligned C-contiguous float32.
struct borrowed_grid {
    // Keeps alive the memory that grid.values points to, which may be a converted copy that nobody
    // else holds. The two must stay together; as members are destroyed in reverse order, the grid
    // goes first.
    py::array cells;
    height_grid grid;
};

borrowed_grid grid_from(const py::object& array) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array any;
    try {
        // Lists and other array-likes become arrays here, while an existing array is passed
        // through without a copy. A failure, such as rows of unequal length, becomes
        // heightfield.Error.
        any = numpy.attr("asarray")(array);
    } catch (py::error_already_set& e) {
        raise_error(std::string("Cannot make an array of the argument: ") + e.what());
    }
    if (any.ndim() != 2)
        raise_error("A heightfield needs a 2-D array (height, width), not " + std::to_string(any.ndim()) +
                    "-D");
    const auto rows = static_cast<std::uint64_t>(any.shape(0));
    const auto columns = static_cast<std::uint64_t>(any.shape(1));
    // The sides are compared as 64-bit numbers, before they are narrowed: 4294967296 columns would
    // otherwise become a width of 0.
    if (rows > UINT32_MAX || columns > UINT32_MAX || !grid_fits(columns, rows))
        raise_error("A " + std::to_string(columns) + "x" + std::to_string(rows) +
                    " grid is too large: each side must fit in 32 bits and its cells in one block");
    borrowed_grid out;
    try {
        // "C" asks for row-major contiguous cells and "A" for aligned ones. An array that already
        // meets this comes back as it is, so the grid then borrows the caller's own memory.
        out.cells = numpy.attr("require")(any, numpy.attr("float32"), py::make_tuple("C", "A"));
    } catch (py::error_already_set& e) {
        raise_error(std::string("Cannot convert the array to float32: ") + e.what());
    }
    // Writers only read the cells, so a read-only array may lend them too.
    float* cells = static_cast<float*>(const_cast<void*>(out.cells.data()));
    out.grid.width = static_cast<std::uint32_t>(columns);
    out.grid.height = static_cast<std::uint32_t>(rows);
    // The product is formed in 64 bits, where it cannot overflow, since both sides are at most
    // 2**32 - 1.
    out.grid.values = cell_block::borrowed(cells, static_cast<std::size_t>(rows * columns));
    return out;
}

// A contiguous bytes-like object, held for the length of the call.
class byte_view {
public:
    explicit byte_view(const py::object& data) {
        // PyBUF_SIMPLE asks for one contiguous run of bytes and accepts read-only objects; a
        // strided view such as memoryview(b)[::2] raises BufferError. If this throws, the
        // destructor does not run, so a view that was never filled is not released.
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    // Needs the GIL, so a byte_view must be destroyed outside the released section, as it is in
    // loads().
    ~byte_view() { PyBuffer_Release(&view_); }
    // A copy would release the same buffer a second time.
    byte_view(const byte_view&) = delete;
    byte_view& operator=(const byte_view&) = delete;

    // The span is valid only as long as this object lives.
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    // While the view is held, a bytearray refuses to be resized, so its memory stays in place even
    // when other Python threads run.
    Py_buffer view_{};
};

py::array_t<float> read_path(const py::object& path, const std::optional<std::string>& format, bool verbose,
                             const py::object& max_cells) {
    // The name, format and limit become C++ values while the GIL is held, so bad arguments raise
    // before the file is opened. The array is made after run_released has taken the GIL back.
    const std::string name = path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_file(name, chosen, messages, limit);
    }));
}

void write_path(const py::object& path, const py::object& array, const std::optional<std::string>& format,
           bool verbose) {
    const std::string name = path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    // Has to outlive the write, because the grid handed to the writer points into the array held
    // here.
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
    // Declared outside the released section, so the buffer stays held through the read and is
    // given back with the GIL held.
    const byte_view view(data);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_bytes(view.bytes(), chosen, messages, limit);
    }));
}

py::bytes dumps(const py::object& array, const std::string& format, bool verbose) {
    // The string always fills the optional parameter, so format_arg either returns a format or
    // throws, and the dereference never meets an empty value.
    const file_format chosen = *format_arg(format);
    const borrowed_grid source = grid_from(array);
    const std::vector<std::uint8_t> encoded = run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::write_bytes(source.grid, chosen, messages);
    });
    // Python's bytes object gets its own copy of the encoded data; the vector is freed on return.
    return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
}

// The options of valeshift as convert() takes them; more than one of them
// is refused, as the library refuses it.
heightfield::convert_options convert_options_of(bool negate, bool rescale, const py::object& band) {
    heightfield::convert_options options;
    options.negate = negate;
    options.rescale = rescale;
    if (!band.is_none()) {
        // str and bytes are sequences as well and have to be excluded by name, or "01" would pass
        // as a band of two limits.
        const bool sequence = PySequence_Check(band.ptr()) && !py::isinstance<py::str>(band) &&
                              !py::isinstance<py::bytes>(band);
        const Py_ssize_t count = sequence ? PySequence_Size(band.ptr()) : -1;
        // A count of -1 means either that the value is no sequence or that its length could not be
        // taken. The second case leaves a Python error pending, which is cleared before the other
        // error is thrown.
        if (count != 1 && count != 2) {
            PyErr_Clear();
            raise_error("band must be (fmin,) or (fmin, fmax)");
        }
        const py::sequence limits = py::reinterpret_borrow<py::sequence>(band);
        // The second value stays 1.0 when only one limit is given: (0.25,) becomes 0.25 to 1.0,
        // and (0.2, 0.6) replaces both.
        double values[2] = {0.0, 1.0};
        for (Py_ssize_t k = 0; k < count; ++k) {
            const py::object limit = limits[static_cast<std::size_t>(k)];
            values[k] = py::isinstance<py::str>(limit) ? -1.0 : PyFloat_AsDouble(limit.ptr());
            // PyFloat_AsDouble returns -1.0 on failure, which is also a possible limit. The
            // pending error decides, so (-1, 1) is accepted and (None, 1) is refused.
            if (py::isinstance<py::str>(limit) || (values[k] == -1.0 && PyErr_Occurred())) {
                PyErr_Clear();
                raise_error("band must be (fmin,) or (fmin, fmax) of numbers");
            }
        }
        options.band = heightfield::threshold_band{values[0], values[1]};
    }
    // Checked here as well as prepared, so that convert_many() learns of refused options while it
    // parses the jobs, before it starts a thread.
    heightfield::check_convert_options(options);
    return options;
}

void convert_path(const py::object& src, const py::object& dst, bool negate, bool rescale, const py::object& band,
                  bool verbose, const py::object& max_cells) {
    // Everything taken from Python is turned into C++ values before the GIL is released; the
    // lambda uses only these.
    const std::string from = path_bytes(src);
    const std::string to = path_bytes(dst);
    const heightfield::convert_options options = convert_options_of(negate, rescale, band);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    run_released(verbose, [&](heightfield::message_sink* messages) {
        heightfield::convert(from, to, options, messages, limit);
        return 0;
    });
}

void join_paths(const std::string& direction, const py::object& first, const py::object& second,
                const py::object& dst, bool verbose, const py::object& max_cells) {
    // Stands for "x" and "X" too: the tests below change it for y and reject all other letters.
    heightfield::direction how = heightfield::direction::horizontal;
    if (direction == "y" || direction == "Y")
        how = heightfield::direction::vertical;
    else if (direction != "x" && direction != "X")
        raise_error("Unknown direction \"" + direction + "\": x joins horizontally, y vertically");
    const std::string a = path_bytes(first);
    const std::string b = path_bytes(second);
    const std::string to = path_bytes(dst);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    run_released(verbose, [&](heightfield::message_sink* messages) {
        heightfield::join(how, a, b, to, messages, limit);
        return 0;
    });
}

// ---- convert_many: jobs on threads of our own, the GIL released ----------

struct batch_job {
    // A job holds no Python objects, so a worker can run it without the GIL.
    std::string src;
    std::string dst;
    heightfield::convert_options options;
    std::optional<std::uint64_t> max_cells;
};

struct batch_result {
    // The initial values already mean success; a worker writes to its result only when the job
    // fails.
    int status = 0;
    std::string message;
};

struct batch_state {
    // Guards next, done and cancel, which the workers and the calling thread share.
    std::mutex mutex;
    std::condition_variable changed;
    // Index of the first job nobody has taken. It only grows, up to the number of jobs.
    std::size_t next = 0;
    // Jobs finished, failed ones included; it trails next by the number of jobs under way.
    std::size_t done = 0;
    // Once set it is never cleared. Workers look at it between jobs, so a running conversion is
    // finished first.
    bool cancel = false;
};

// Each worker takes the next job until none is left; a failed job is
// recorded and the worker goes on.
void work_on(const std::vector<batch_job>& jobs, std::vector<batch_result>& results, batch_state& state) {
    for (;;) {
        std::size_t i = 0;
        {
            // The test and the increment share one lock, so no two workers get the same index and
            // next cannot pass the end.
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.cancel || state.next == jobs.size()) return;
            i = state.next++;
        }
        // Needs no lock: each index is handed out once, so each slot has one writer, and the
        // vector keeps its size while workers run.
        batch_result& r = results[i];
        try {
            // The handlers below catch everything, because an exception that leaves a thread's
            // function ends the whole process. The first one keeps the library's own status; other
            // failures count as status 1.
            heightfield::convert(jobs[i].src, jobs[i].dst, jobs[i].options, nullptr, jobs[i].max_cells);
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
        {
            // Counted only after the result is written, and under the mutex: whoever reads done ==
            // jobs.size() under the same mutex also sees all the results.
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
            // Also runs after a complete batch, where it changes nothing, since no job is left to
            // take.
            std::lock_guard<std::mutex> lock(state.mutex);
            state.cancel = true;
        }
        if (threads.empty()) return;
        // Joining may last as long as the current jobs, so other Python threads may run meanwhile.
        // The destructor must be entered with the GIL held, and holds it again when it ends.
        py::gil_scoped_release released;
        for (std::thread& t : threads) t.join();
    }
};

unsigned cpus_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs this process may run on: under a mask of 4 CPUs on a machine with 16 the
    // result is 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    // Used when the mask cannot be read. hardware_concurrency() may return 0 for unknown, hence
    // the minimum of 1.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// Jobs are counted from 0, like the indexes of the list passed in.
std::string job_text(std::size_t k) { return "job " + std::to_string(k) + ": "; }

// (src, dst) or (src, dst, options), options a mapping of convert()'s
// keywords or None. Checked whole before any job runs.
batch_job batch_job_of(const py::handle& item, std::size_t k) {
    // A string of two characters would otherwise pass as a pair of one-letter paths.
    if (!PySequence_Check(item.ptr()) || py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item))
        raise_error(job_text(k) + "a job is (src, dst) or (src, dst, options)");
    const py::sequence fields = py::reinterpret_borrow<py::sequence>(item);
    const std::size_t count = fields.size();
    if (count != 2 && count != 3) raise_error(job_text(k) + "a job is (src, dst) or (src, dst, options)");
    bool negate = false;
    bool rescale = false;
    py::object band = py::none();
    py::object max_cells = py::none();
    // None in third place means the same as leaving it out: all options keep their defaults.
    if (count == 3 && !fields[2].is_none()) {
        const py::object options = fields[2];
        if (!py::isinstance<py::dict>(options)) raise_error(job_text(k) + "options must be a dict or None");
        for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(options)) {
            const std::string name = py::str(key);
            try {
                // A value that cannot become a bool, such as a string, throws cast_error, which is
                // caught below to name the option. The error for an unknown option is of another
                // type and passes that handler.
                if (name == "negate")
                    negate = value.cast<bool>();
                else if (name == "rescale")
                    rescale = value.cast<bool>();
                else if (name == "band")
                    band = py::reinterpret_borrow<py::object>(value);
                else if (name == "max_cells")
                    max_cells = py::reinterpret_borrow<py::object>(value);
                else
                    raise_error(job_text(k) + "unknown option \"" + name + "\" (negate, rescale, band, max_cells)");
            } catch (const py::cast_error&) {
                raise_error(job_text(k) + name + " must be True or False");
            }
        }
    }
    batch_job job;
    job.src = path_bytes(fields[0]);
    job.dst = path_bytes(fields[1]);
    job.max_cells = max_cells_arg(max_cells, job_text(k));
    try {
        job.options = convert_options_of(negate, rescale, band);
    } catch (const heightfield::error& e) {
        // Puts "job 3: " or the like in front of the message and keeps the status the options were
        // refused with.
        raise_error(job_text(k) + e.what(), e.status);
    }
    return job;
}

py::object progress_bar(std::size_t total) {
    py::object tqdm;
    try {
        tqdm = py::module_::import("tqdm").attr("tqdm");
    } catch (py::error_already_set& e) {
        // Only a failed import is reworded; other errors raised while tqdm loads reach the caller
        // unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        throw py::import_error(
            "progress=True needs tqdm, which is not installed (Debian: apt install python3-tqdm; "
            "pip: pip install tqdm)");
    }
    return tqdm(py::arg("total") = total, py::arg("unit") = "tile");
}

// A message as Error shows it: without its final line feed.
py::str message_of(std::string text) {
    // Removes one line feed at most, and leaves the empty message of a successful job empty.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text_of(text);
}

py::list convert_many(const py::object& jobs, const py::object& workers, bool progress) {
    // Takes any iterable and runs through it once, so a generator works. The list also keeps the
    // job objects for the outcomes built at the end.
    const py::list items = py::module_::import("builtins").attr("list")(jobs);
    std::vector<batch_job> batch;
    batch.reserve(items.size());
    // All jobs are parsed before the first thread starts, so a malformed one raises while no file
    // has been touched.
    for (std::size_t k = 0; k < items.size(); ++k) batch.push_back(batch_job_of(items[k], k));

    std::size_t threads = cpus_available();
    if (!workers.is_none()) {
        if (!py::isinstance<py::int_>(workers)) raise_error("workers must be a whole number or None");
        const long asked = workers.cast<long>();
        if (asked < 1) raise_error("workers must be at least 1");
        threads = static_cast<std::size_t>(asked);
    }
    // More threads than jobs would be idle: 8 CPUs and 3 jobs give 3 threads. An empty batch gives
    // 0 threads, and the loop below then ends at its first pass with 0 of 0 done.
    threads = std::min(threads, batch.size());

    const py::object outcome = py::reinterpret_borrow<py::object>(outcome_class);
    // Gets its full size now, since the workers keep a reference to it and write to its elements.
    std::vector<batch_result> results(batch.size());
    // Made before any thread starts, so a missing tqdm raises before a job has run.
    py::object bar = progress ? progress_bar(batch.size()) : py::none();
    try {
        // Must be declared before the pool, whose destructor still locks this mutex and joins
        // workers that use it.
        batch_state state;
        {
            batch_threads pool{state, {}};
            {
                // Released here because starting threads can take time, and because the jobs may
                // run on this very thread below.
                py::gil_scoped_release released;
                try {
                    for (std::size_t k = 0; k < threads; ++k)
                        pool.threads.emplace_back(work_on, std::cref(batch), std::ref(results), std::ref(state));
                } catch (const std::system_error&) {
                    // Fewer threads do the same jobs, only later.
                }
                // With no thread at all, the calling thread works through the whole batch itself,
                // and the loop below then finds every job done.
                if (pool.threads.empty()) work_on(batch, results, state);
            }
            // The GIL is taken back a few times a second only: for the bar
            // and for Ctrl-C, which stops the batch after the current jobs.
            std::size_t shown = 0;
            for (;;) {
                std::size_t done = 0;
                {
                    // Declared before the lock, so it is destroyed after it: the mutex is free
                    // again before this thread waits for the GIL, and workers are not held up
                    // meanwhile.
                    py::gil_scoped_release released;
                    std::unique_lock<std::mutex> lock(state.mutex);
                    // Returns after 100 ms, or at once when the last job is done. Notifications
                    // for earlier jobs only test the condition again and do not take the GIL.
                    state.changed.wait_for(lock, std::chrono::milliseconds(100),
                                           [&] { return state.done == batch.size(); });
                    done = state.done;
                }
                // tqdm counts increments, not totals: with 3 shown and 7 done, the bar is advanced
                // by 4.
                if (!bar.is_none() && done > shown) bar.attr("update")(done - shown);
                shown = done;
                // Runs pending signal handlers, so Ctrl-C sets KeyboardInterrupt here. It stands
                // before the test for the end, so that an interrupt during the last wait is still
                // raised.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                // Leaving this loop also leaves the pool's scope, so all threads are joined before
                // the results are read.
                if (done == batch.size()) break;
            }
        }
        if (!bar.is_none()) bar.attr("close")();
    } catch (...) {
        if (!bar.is_none()) {
            // The first exception is the one the caller sees.
            try {
                // An error from close() is dropped, so that it does not replace the one under way.
                bar.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }

    py::list outcomes;
    for (std::size_t k = 0; k < batch.size(); ++k) {
        // The fields are read again from the job object, so an Outcome carries the paths as they
        // were given, a Path object for instance, and not their encoded bytes.
        const py::sequence fields = py::reinterpret_borrow<py::sequence>(items[k]);
        outcomes.append(outcome(fields[0], fields[1], results[k].status, message_of(results[k].message)));
    }
    return outcomes;
}

// Python source run once at import with the module's dictionary as its globals, which makes both
// classes attributes of the module. The code that runs it fetches them by the names Error and
// Outcome, so a new name here needs the same change there.
const char* const error_source = R"(
class Error(Exception):
    """A heightfield could not be read or written.

    str(error) is the library's message without its final line feed;
    error.status is the exit status the programs give for the same failure.
    """

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status

    def __reduce__(self):
        # Pickled with its status, e.g. back from a Dask worker.
        return (type(self), (str(self), self.status))


import collections as _collections


class Outcome(_collections.namedtuple("Outcome", "src dst status message", module="heightfield")):
    """What convert_many() did with one job.

    src and dst are the job's paths as given. status is 0 and message ""
    when the tile was converted; otherwise status is the exit status
    valeshift gives for the same failure and message its message, as
    heightfield.Error carries them. ok is status == 0.
    """

    __slots__ = ()

    @property
    def ok(self):
        return self.status == 0


del _collections
)";

}  // namespace

PYBIND11_MODULE(heightfield, m) {
    m.doc() =
        "Heightfields as NumPy arrays.\n\n"
        "A grid is a C-contiguous float32 array of shape (height, width), row 0\n"
        "first. Formats are named by the letters of their extensions (see\n"
        "READABLE and WRITABLE); without a format, read() goes by the file name\n"
        "as valeshift does and loads() by the content. Nothing is printed unless\n"
        "verbose=True, which writes the programs' progress lines to sys.stdout\n"
        "and their diagnostics to sys.stderr after the call. Failures raise\n"
        "heightfield.Error. convert() and join() are whole runs of valeshift\n"
        "and valeweld; convert_many() converts batches of tiles on threads.";

    // Has to come first: the class pointers below and the exception translator depend on what it
    // defines.
    py::exec(error_source, m.attr("__dict__"));
    error_class = m.attr("Error").ptr();
    // The pointer was borrowed from the module's attribute. With a reference of its own it stays
    // valid even if a program deletes or replaces heightfield.Error.
    Py_INCREF(error_class);
    outcome_class = m.attr("Outcome").ptr();
    Py_INCREF(outcome_class);

    // Any exception other than heightfield::error leaves this function again, and pybind11 hands
    // it to its other translators.
    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const heightfield::error& e) {
            std::string text = e.what();
            if (!text.empty() && text.back() == '\n') text.pop_back();
            // An error without text still gets a message: status 3 gives "Failed with status 3".
            if (text.empty()) text = "Failed with status " + std::to_string(e.status);
            // The class is called to make the instance, so that its __init__ sets the status
            // attribute. PyErr_SetObject then takes its own reference.
            py::object instance = py::reinterpret_borrow<py::object>(error_class)(text_of(text), e.status);
            PyErr_SetObject(error_class, instance.ptr());
        }
    });

    // Tuples, so that a program cannot change the lists in place.
    m.attr("READABLE") = py::tuple(py::cast(heightfield::readable_formats()));
    m.attr("WRITABLE") = py::tuple(py::cast(heightfield::writable_formats()));
    m.attr("__version__") = heightfield_version();

    m.def("read", &read_path, py::arg("path"), py::arg("format") = py::none(), py::arg("verbose") = false,
          py::kw_only(), py::arg("max_cells") = py::none(),
          "Reads a heightfield file into a float32 array of shape (height, width).\n"
          "Without a format the name decides as in valeshift: .pot and .tga choose\n"
          "their readers, every other file is recognised by its first bytes. With\n"
          "one (see READABLE) that format's reader is used whatever the name. The\n"
          "array owns the library's block of cells: nothing is copied. With\n"
          "max_cells, a file whose header claims a grid of more cells raises Error\n"
          "before anything is allocated.");
    // There is no max_cells here, since the grid is already in memory.
    m.def("write", &write_path, py::arg("path"), py::arg("array"), py::arg("format") = py::none(),
          py::arg("verbose") = false,
          "Writes a 2-D array (height, width), converted to float32, in the format\n"
          "of the name's extension (or the given one), byte for byte as valeshift\n"
          "writes the same grid. An aligned C-contiguous float32 array is written\n"
          "from its own memory; any other array is converted once.");
    m.def("loads", &loads, py::arg("data"), py::arg("format") = py::none(), py::arg("verbose") = false,
          py::kw_only(), py::arg("max_cells") = py::none(),
          "Reads a heightfield from a bytes-like object. Without a format the\n"
          "content decides: P5 or P2 is PGM, GI is GIF, anything else Matlab;\n"
          "POT and Targa need format=\"pot\" or \"tga\". max_cells as in read().");
    // The format has no default, because there is no file name to take it from.
    m.def("dumps", &dumps, py::arg("array"), py::arg("format"), py::arg("verbose") = false,
          "The bytes write() would put in a file of that format.");
    // Everything after src and dst must be given by keyword, so that the two flags cannot be mixed
    // up by position.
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
    m.def("convert_many", &convert_many, py::arg("jobs"), py::kw_only(), py::arg("workers") = py::none(),
          py::arg("progress") = false,
          "Runs convert() over jobs on a pool of threads, the GIL released.\n"
          "Each job is (src, dst) or (src, dst, options), options a dict of\n"
          "convert()'s keywords negate, rescale, band and max_cells, or None;\n"
          "every job needs its own dst. workers defaults to the CPUs this process\n"
          "may use.\n"
          "Returns one Outcome per job, in the jobs' order: a failed job does not\n"
          "stop the others, and its Outcome has the status and the message that\n"
          "convert() would raise. A malformed job raises Error before any job\n"
          "runs. progress=True shows a tqdm bar on sys.stderr (needs tqdm:\n"
          "Debian's python3-tqdm). Ctrl-C stops the batch after the jobs under\n"
          "way and raises KeyboardInterrupt.");
}
