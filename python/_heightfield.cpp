// SPDX-License-Identifier: MIT
// heightfield._heightfield: the calls of the Python package, grids as
// NumPy float32 arrays of shape (height, width), read and written through
// the library's own readers and writers, from files or from memory. Error,
// Outcome and convert_many are Python, in heightfield/__init__.py.
#include "heightfield.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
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

// A failure to open one of the call's files: the package raises it as
// both heightfield.Error and the OSError of the errno.
struct open_error : heightfield::error {
    open_error(const heightfield::error& e, int err, std::string path)
        : heightfield::error(e), system_errno(err), filename(std::move(path)) {}
    int system_errno;
    std::string filename;
};

bool starts_with_any(std::string_view message, std::initializer_list<std::string_view> starts) {
    for (std::string_view start : starts)
        if (message.starts_with(start)) return true;
    return false;
}

// The library's texts for a file it could not open (or, Targa, not load).
bool is_open_failure(std::string_view message) {
    return starts_with_any(message,
                           {"Could not open ", "could not open file.", "Trouble opening ", "Error opening file."});
}

// And for a file it could not read: a directory opens, then fails its
// first read, where open() in Python refuses it.
bool is_read_failure(std::string_view message) {
    return starts_with_any(message, {"Could not read ", "Trouble reading ", "Problem reading matlab file header."});
}

// Why an input cannot be read, without blocking on a FIFO: 0 if it can.
int input_errno(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    return directory ? EISDIR : 0;
}

// Why an output cannot be created or truncated, without touching it: 0 if
// it can. A FIFO without a reader (ENXIO) is not refused.
int output_errno(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    if (errno != ENOENT) return errno == ENXIO ? 0 : errno;
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return ::access(parent.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

// Runs a call on named files; a failure to open one of them becomes an
// open_error naming the first file that cannot be opened, inputs first,
// as the programs open them. Inputs are read before any output is
// opened, so a read failure is only ever an input's.
template <typename Call>
void on_files(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs, Call&& call) {
    try {
        call();
    } catch (const heightfield::error& e) {
        const bool opening = is_open_failure(e.what());
        if (opening || is_read_failure(e.what()))
            for (const std::string& path : inputs)
                if (const int err = input_errno(path)) throw open_error(e, err, path);
        if (opening)
            for (const std::string& path : outputs)
                if (const int err = output_errno(path)) throw open_error(e, err, path);
        throw;
    }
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
    if (rows > UINT32_MAX || columns > UINT32_MAX || !grid_fits(columns, rows))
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
    out.grid.values = cell_block::borrowed(cells, static_cast<std::size_t>(rows * columns));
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

py::array_t<float> read_path(const py::object& path, const std::optional<std::string>& format, bool verbose,
                             const py::object& max_cells) {
    const std::string name = path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
    height_grid grid;
    on_files({name}, {}, [&] {
        grid = run_released(verbose, [&](heightfield::message_sink* messages) {
            return heightfield::read_file(name, chosen, messages, limit);
        });
    });
    return to_array(std::move(grid));
}

void write_path(const py::object& path, const py::object& array, const std::optional<std::string>& format,
                bool verbose) {
    const std::string name = path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    const borrowed_grid source = grid_from(array);
    on_files({}, {name}, [&] {
        run_released(verbose, [&](heightfield::message_sink* messages) {
            heightfield::write_file(name, source.grid, chosen, messages);
            return 0;
        });
    });
}

py::array_t<float> loads(const py::object& data, const std::optional<std::string>& format, bool verbose,
                         const py::object& max_cells) {
    const std::optional<file_format> chosen = format_arg(format);
    const std::optional<std::uint64_t> limit = max_cells_arg(max_cells);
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
    on_files({from}, {to}, [&] {
        run_released(verbose, [&](heightfield::message_sink* messages) {
            heightfield::convert(from, to, options, messages, limit);
            return 0;
        });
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
    on_files({a, b}, {to}, [&] {
        run_released(verbose, [&](heightfield::message_sink* messages) {
            heightfield::join(how, a, b, to, messages, limit);
            return 0;
        });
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

// convert_many's pool: threads of its own that never take the GIL. A
// Python pool over convert() falls behind on many CPUs, where every job
// waits for the GIL twice.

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

struct batch_state {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next = 0;
    std::size_t done = 0;
    bool cancel = false;
};

// Each worker takes the next job until none is left; a failed job is
// recorded and the worker goes on.
void work_on(const std::vector<batch_job>& jobs, std::vector<batch_result>& results, batch_state& state) {
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            if (state.cancel || state.next == jobs.size()) return;
            i = state.next++;
        }
        batch_result& r = results[i];
        try {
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
    threads = std::min(threads, batch.size());
    std::vector<batch_result> results(batch.size());
    batch_state state;
    {
        batch_threads pool{state, {}};
        {
            py::gil_scoped_release released;
            try {
                for (std::size_t k = 0; k < threads; ++k)
                    pool.threads.emplace_back(work_on, std::cref(batch), std::ref(results), std::ref(state));
            } catch (const std::system_error&) {
                // Fewer threads do the same jobs, only later.
            }
            if (pool.threads.empty()) work_on(batch, results, state);
        }
        // The GIL is taken back a few times a second only: for the bar
        // and for Ctrl-C, which stops the batch after the current jobs.
        std::size_t shown = 0;
        for (;;) {
            std::size_t done = 0;
            {
                py::gil_scoped_release released;
                std::unique_lock<std::mutex> lock(state.mutex);
                state.changed.wait_for(lock, std::chrono::milliseconds(100),
                                       [&] { return state.done == batch.size(); });
                done = state.done;
            }
            if (!bar.is_none() && done > shown) bar.attr("update")(done - shown);
            shown = done;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (done == batch.size()) break;
        }
    }
    py::list outcomes;
    for (const batch_result& r : results) outcomes.append(py::make_tuple(r.status, message_of(r.message)));
    return outcomes;
}

}  // namespace

PYBIND11_MODULE(_heightfield, m) {
    m.doc() = "The compiled calls of the heightfield package; import heightfield instead.";

    // The package's Error is looked up when a failure is raised, not kept
    // here: the package module owns it.
    py::register_local_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const open_error& e) {
            const py::object raise = py::module_::import("heightfield").attr("_open_error");
            const py::object filename = py::module_::import("os").attr("fsdecode")(py::bytes(e.filename));
            py::object instance = raise(error_text(e), e.status, e.system_errno, filename);
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
        } catch (const heightfield::error& e) {
            const py::object error = py::module_::import("heightfield").attr("Error");
            py::object instance = error(error_text(e), e.status);
            PyErr_SetObject(error.ptr(), instance.ptr());
        }
    });

    m.attr("READABLE") = py::tuple(py::cast(heightfield::readable_formats()));
    m.attr("WRITABLE") = py::tuple(py::cast(heightfield::writable_formats()));
    m.attr("__version__") = heightfield_version();
    m.def("read", &read_path, py::arg("path"), py::arg("format") = py::none(), py::arg("verbose") = false,
          py::kw_only(), py::arg("max_cells") = py::none(),
          "Reads a heightfield file into a float32 array of shape (height, width).\n"
          "Without a format the name decides as in valeshift: .pot, .tga and .r16\n"
          "choose their readers, every other file is recognised by its first bytes. With\n"
          "one (see READABLE) that format's reader is used whatever the name. The\n"
          "array owns the library's block of cells: nothing is copied. With\n"
          "max_cells, a file whose header claims a grid of more cells raises Error\n"
          "before anything is allocated.");
    m.def("write", &write_path, py::arg("path"), py::arg("array"), py::arg("format") = py::none(),
          py::arg("verbose") = false,
          "Writes a 2-D array (height, width), converted to float32, in the format\n"
          "of the name's extension (or the given one), byte for byte as valeshift\n"
          "writes the same grid. An aligned C-contiguous float32 array is written\n"
          "from its own memory; any other array is converted once.");
    m.def("loads", &loads, py::arg("data"), py::arg("format") = py::none(), py::arg("verbose") = false,
          py::kw_only(), py::arg("max_cells") = py::none(),
          "Reads a heightfield from a bytes-like object. Without a format the\n"
          "content decides: P5 or P2 is PGM, GI is GIF, 0x89 P is PNG, anything else Matlab;\n"
          "POT, Targa and R16 need format=\"pot\", \"tga\" or \"r16\". max_cells as in read().");
    m.def("dumps", &dumps, py::arg("array"), py::arg("format"), py::arg("verbose") = false,
          "The bytes write() would put in a file of that format.");
    m.def("check_convert", &check_convert, py::arg("src"), py::arg("dst"), py::kw_only(),
          py::arg("negate") = false, py::arg("rescale") = false, py::arg("band") = py::none(),
          py::arg("max_cells") = py::none(), "Raises what convert() would raise for its arguments alone.");
    m.def("run_batch", &run_batch, py::arg("jobs"), py::arg("threads"), py::arg("bar"),
          "convert_many's jobs, checked, on a pool of threads of its own.");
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
}
