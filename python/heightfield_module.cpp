// The Python module: heightfield grids as NumPy float32 arrays of shape
// (height, width), read and written through the library's own readers and
// writers, from files or from memory.
#include "heightfield.h"

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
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
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The module's exception class, made once at import; never released, since
// the translator may run until the interpreter is gone.
PyObject* error_class = nullptr;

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

std::string path_bytes(const py::object& path) {
    const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
    return std::string(encoded);
}

std::optional<file_format> format_arg(const std::optional<std::string>& letters) {
    if (!letters) return std::nullopt;
    const std::optional<file_format> format = heightfield::format_from_letters(*letters);
    if (!format) raise_error("Unknown format \"" + *letters + "\"");
    return format;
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

borrowed_grid grid_from(const py::object& array) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array any;
    try {
        any = numpy.attr("asarray")(array);
    } catch (py::error_already_set& e) {
        raise_error(std::string("Cannot make an array of the argument: ") + e.what());
    }
    if (any.ndim() != 2)
        raise_error("A heightfield needs a 2-D array (height, width), not " + std::to_string(any.ndim()) +
                    "-D");
    const auto rows = static_cast<std::uint64_t>(any.shape(0));
    const auto columns = static_cast<std::uint64_t>(any.shape(1));
    if (rows > UINT32_MAX || columns > UINT32_MAX || !grid_fits(columns, rows))
        raise_error("A " + std::to_string(columns) + "x" + std::to_string(rows) +
                    " grid is too large: each side must fit in 32 bits and its cells in one block");
    borrowed_grid out;
    try {
        out.cells = numpy.attr("require")(any, numpy.attr("float32"), py::make_tuple("C", "A"));
    } catch (py::error_already_set& e) {
        raise_error(std::string("Cannot convert the array to float32: ") + e.what());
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

py::array_t<float> read_path(const py::object& path, const std::optional<std::string>& format, bool verbose) {
    const std::string name = path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_file(name, chosen, messages);
    }));
}

void write_path(const py::object& path, const py::object& array, const std::optional<std::string>& format,
           bool verbose) {
    const std::string name = path_bytes(path);
    const std::optional<file_format> chosen = format_arg(format);
    const borrowed_grid source = grid_from(array);
    run_released(verbose, [&](heightfield::message_sink* messages) {
        heightfield::write_file(name, source.grid, chosen, messages);
        return 0;
    });
}

py::array_t<float> loads(const py::object& data, const std::optional<std::string>& format, bool verbose) {
    const std::optional<file_format> chosen = format_arg(format);
    const byte_view view(data);
    return to_array(run_released(verbose, [&](heightfield::message_sink* messages) {
        return heightfield::read_bytes(view.bytes(), chosen, messages);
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

const char* const error_source = R"(
class Error(Exception):
    """A heightfield could not be read or written.

    str(error) is the library's message without its final line feed;
    error.status is the exit status the programs give for the same failure.
    """

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status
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
        "heightfield.Error.";

    py::exec(error_source, m.attr("__dict__"));
    error_class = m.attr("Error").ptr();
    Py_INCREF(error_class);

    py::register_exception_translator([](std::exception_ptr thrown) {
        try {
            if (thrown) std::rethrow_exception(thrown);
        } catch (const heightfield::error& e) {
            std::string text = e.what();
            if (!text.empty() && text.back() == '\n') text.pop_back();
            if (text.empty()) text = "Failed with status " + std::to_string(e.status);
            py::object instance = py::reinterpret_borrow<py::object>(error_class)(text_of(text), e.status);
            PyErr_SetObject(error_class, instance.ptr());
        }
    });

    m.attr("READABLE") = py::make_tuple("pgm", "pg8", "mat", "gif", "pot", "tga");
    m.attr("WRITABLE") = py::make_tuple("pgm", "pg8", "oct", "mat", "gif", "pot", "tga");
    m.attr("__version__") = heightfield_version();

    m.def("read", &read_path, py::arg("path"), py::arg("format") = py::none(), py::arg("verbose") = false,
          "Reads a heightfield file into a float32 array of shape (height, width).\n"
          "Without a format the name decides as in valeshift: .pot and .tga choose\n"
          "their readers, every other file is recognised by its first bytes. With\n"
          "one (see READABLE) that format's reader is used whatever the name. The\n"
          "array owns the library's block of cells: nothing is copied.");
    m.def("write", &write_path, py::arg("path"), py::arg("array"), py::arg("format") = py::none(),
          py::arg("verbose") = false,
          "Writes a 2-D array (height, width), converted to float32, in the format\n"
          "of the name's extension (or the given one), byte for byte as valeshift\n"
          "writes the same grid. An aligned C-contiguous float32 array is written\n"
          "from its own memory; any other array is converted once.");
    m.def("loads", &loads, py::arg("data"), py::arg("format") = py::none(), py::arg("verbose") = false,
          "Reads a heightfield from a bytes-like object. Without a format the\n"
          "content decides: P5 or P2 is PGM, GI is GIF, anything else Matlab;\n"
          "POT and Targa need format=\"pot\" or \"tga\".");
    m.def("dumps", &dumps, py::arg("array"), py::arg("format"), py::arg("verbose") = false,
          "The bytes write() would put in a file of that format.");
}
