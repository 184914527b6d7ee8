// SPDX-License-Identifier: MIT
// The calls for other programs: the programs' readers and writers with a
// sink of the caller's choice, bytes in memory, and one error type.
#include "formats.h"

#include "bytes.h"
#include "messages.h"
#include "numbers.h"
#include "runs.h"
#include "samples.h"

#include <cstdio>
#include <new>

namespace heightfield {

namespace {

// Writes by explicit length, so the text needs no terminating zero and a percent sign in it is
// printed as it stands.
class stdio_messages final : public message_sink {
public:
    void out(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stdout); }
    void err(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), stderr); }
};

// The error for a status that a reader or writer returned: its last
// diagnostic, which says why.
[[noreturn]] void fail(const keep_last_err& seen, int status) {
    // Falls back to a message built from the status when no diagnostic reached the sink, so the
    // error still says something. The kind stays other and the errno 0, since a bare status
    // carries neither.
    throw error(seen.last().empty() ? message(msg::status, status) : seen.last(), status);
}

// The name that stands for bytes in memory in messages.
const std::string memory_name = "<memory>";

// Callers test has_reader before entering guarded, so this error goes straight to them and the
// sink gets no line.
[[noreturn]] void no_reader(file_format format) {
    throw error(message(msg::no_reader, format_letters(format).c_str()), 1, error_kind::usage);
}

[[noreturn]] void no_writer(file_format format) {
    throw error(message(msg::no_writer, format_letters(format).c_str()), 1, error_kind::usage);
}

// Runs one library call, turning what the programs would print and exit
// with into one error. `echo`, when given, first receives the message on
// the stream the program would print it on.
template <typename Call>
auto guarded(Call call, message_sink* echo = nullptr) -> decltype(call()) {
    // Only fatal_error and std::bad_alloc are translated. An error thrown inside the call, by fail
    // for instance, is neither of these and passes through with its own status and kind.
    try {
        return call();
    } catch (const fatal_error& e) {
        if (echo) {
            // Only whole_run passes an echo; the single reads and writes leave the text of a fatal
            // error to the exception alone.
            if (e.on_stdout)
                echo->out(e.what());
            else
                echo->err(e.what());
        }
        throw error(e.what(), 1, e.kind, e.system_errno, e.path);
    } catch (const std::bad_alloc&) {
        if (echo) echo->err(message(msg::out_of_memory));
        throw error(message(msg::out_of_memory), 1, error_kind::memory);
    }
}

// Room for the bytes a writer will give, so that a large file is not
// copied as the vector grows.
std::size_t expected_size(const height_grid& grid, const format_ops& row) {
    // With fixed 10, per_cell 2 and per_row 1, a 4 x 3 grid would give 10 + 24 + 3 = 37 bytes. The
    // result only feeds reserve, so a low figure costs a regrowth, not correctness.
    const size_hint& h = row.size;
    return h.fixed + h.per_cell * grid.values.size() + h.per_row * grid.height;
}

// The grid of a reader, or the failure of a quiet one that refused.
height_grid grid_of(const reader_ptr& reader, const keep_last_err& sink) {
    // The sink must be the one the reader was opened with, as its last diagnostic becomes the
    // error text.
    if (!reader) fail(sink, 1);
    return reader->grid();
}

class discard final : public message_sink {
public:
    void out(std::string_view) override {}
    void err(std::string_view) override {}
};

// A program's run after its command line: what run_tool would print for
// a failure goes to the sink too, and the failure becomes one error.
template <typename Run>
void whole_run(message_sink* messages, Run run) {
    // The run takes its sink by reference, so a null pointer from the caller is replaced here by
    // one that drops every line.
    discard nowhere;
    message_sink& sink = messages ? *messages : nowhere;
    std::string reason;
    const int status = guarded([&] { return run(sink, reason); }, &sink);
    // A status that is returned rather than thrown is not echoed here; the error carries the text
    // the run left in reason.
    if (status != 0) throw error(reason, status);
}

}  // namespace

message_sink& stdio_sink() {
    // Built on the first call, which the language makes thread-safe, and shared by all later ones,
    // so callers may keep the reference.
    static stdio_messages sink;
    return sink;
}

error::error(const std::string& message, int status, error_kind kind, int system_errno, std::string path)
    : std::runtime_error(message), status(status), kind(kind), system_errno(system_errno), path(std::move(path)) {}

std::optional<file_format> format_from_letters(std::string_view letters) {
    // The extension lookup compares just the last four bytes, so without this test "x.pgm" would
    // become ".x.pgm" and pass as PGM.
    if (letters.size() != 3) return std::nullopt;
    return format_from_extension("." + std::string(letters));
}

height_grid read_file(const std::string& path, std::optional<file_format> format, message_sink* messages,
                      std::optional<std::uint64_t> max_cells) {
    // Has to come first: the lookup result for a named format is dereferenced below without a null
    // check.
    if (format && !has_reader(*format)) no_reader(*format);
    keep_last_err sink(messages);
    // The options point at the local sink, so both must outlive the read; guarded runs the lambda
    // before this function returns.
    const read_options opt{.quiet = false, .echo_comments = true, .messages = &sink, .max_cells = max_cells};
    return guarded([&] {
        if (!format) {
            height_grid grid;
            if (const int status = read_heightfield_file(grid, path, opt)) fail(sink, status);
            return grid;
        }
        return grid_of(find_format(*format)->open(path, opt), sink);
    });
}

height_grid read_bytes(std::span<const std::uint8_t> data, std::optional<file_format> format,
                       message_sink* messages, std::optional<std::uint64_t> max_cells) {
    if (format && !has_reader(*format)) no_reader(*format);
    keep_last_err sink(messages);
    const read_options opt{.quiet = false, .echo_comments = true, .messages = &sink, .max_cells = max_cells};
    return guarded([&] {
        // Both branches yield a reader that lives until grid_of has taken its grid. A null one
        // turns into an error there.
        return grid_of(format ? find_format(*format)->describe({nullptr, data}, memory_name, opt)
                              : describe_by_content({nullptr, data}, memory_name, opt, false),
                       sink);
    });
}

void write_file(const std::string& path, const height_grid& grid, std::optional<file_format> format,
                message_sink* messages) {
    // A format given by the caller wins over the name's extension. After the next line it is known
    // to be set, which the dereferences below rely on.
    if (!format) format = format_from_extension(path);
    if (!format) throw error(message(msg::unknown_extension, path.c_str()), 1, error_kind::usage);
    if (!has_writer(*format)) no_writer(*format);
    keep_last_err sink(messages);
    guarded([&] {
        if (const int status = write_heightfield(grid, path, *format, {.messages = &sink})) fail(sink, status);
    });
}

std::vector<std::uint8_t> write_bytes(const height_grid& grid, file_format format, message_sink* messages) {
    if (!has_writer(format)) no_writer(format);
    keep_last_err sink(messages);
    return guarded([&] {
        std::vector<std::uint8_t> bytes;
        // Reserving inside guarded turns a failed allocation into the memory error. The vector is
        // local to the lambda, so a failed write drops its partial bytes.
        bytes.reserve(expected_size(grid, *find_format(format)));
        if (const int status = write_heightfield(grid, memory_name, format, {.messages = &sink, .memory = &bytes}))
            fail(sink, status);
        return bytes;
    });
}

void check_convert_options(const convert_options& options) {
    // Each option counts as 0 or 1: negate with a band gives 2 and is refused, while none at all
    // gives 0 and passes.
    if (int{options.negate} + int{options.rescale} + int{options.band.has_value()} > 1)
        throw error(message(msg::exclusive_options), 1, error_kind::usage);
}

void convert(const std::string& src, const std::string& dst, const convert_options& options,
             message_sink* messages, std::optional<std::uint64_t> max_cells) {
    check_convert_options(options);
    shift_settings settings;
    settings.negate = options.negate;
    // Rescale has no setting of its own here: it is remap with neither negate nor thresholds set.
    settings.remap = options.negate || options.rescale || options.band;
    if (options.band) {
        settings.use_thresholds = true;
        // Narrowed to single precision before the run; a band given only its fmin keeps the
        // default fmax of 1.
        settings.fmin = to_float(options.band->fmin);
        settings.fmax = to_float(options.band->fmax);
    }
    whole_run(messages, [&](message_sink& sink, std::string& reason) {
        return run_conversion(src, dst, settings, sink, &reason, max_cells);
    });
}

height_extremes extremes(const std::string& path, message_sink* messages, std::optional<std::uint64_t> max_cells) {
    keep_last_err sink(messages);
    const read_options opt{.quiet = false, .echo_comments = true, .messages = &sink, .max_cells = max_cells};
    return guarded([&] {
        const auto format = format_from_extension(path);
        // An unknown extension is only a warning: the file is still opened, with PGM as the format
        // passed on.
        if (!format) sink.err(message(msg::unknown_extension_warning, path.c_str()));
        const reader_ptr reader = open_input(path, format.value_or(FORMAT_PGM), opt);
        if (!reader) fail(sink, 1);
        height_extremes found;
        // Cheaper path for integer samples: the search runs on the samples, and only the two it
        // finds are converted to heights.
        if (const std::optional<sample_image> image = reader->samples()) {
            if (image->cells() == 0) return found;
            const sample_extremes ends = find_sample_extremes(*image);
            return height_extremes{true, image->value(ends.lo), image->value(ends.hi)};
        }
        height_grid grid = reader->grid();
        if (grid.values.empty()) return found;
        // Default settings are passed because only the returned range is wanted; the grid is local
        // and is discarded afterwards.
        const height_range range = adjust_heights(grid, {});
        return height_extremes{true, range.min, range.max};
    });
}

void join(direction how, const std::string& first, const std::string& second, const std::string& dst,
          message_sink* messages, std::optional<std::uint64_t> max_cells) {
    whole_run(messages, [&](message_sink& sink, std::string& reason) {
        // The run takes a flag, true for vertical, so horizontal is whatever is not vertical.
        return run_join(how == direction::vertical, first, second, dst, sink, &reason, max_cells);
    });
}

}  // namespace heightfield
