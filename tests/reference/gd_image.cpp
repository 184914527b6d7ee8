// SPDX-License-Identifier: MIT
#include "gd_image.h"

#include "bytes.h"
#include "gif.h"
#include "heightfield_internal.h"

#include <climits>

#include <cstdio>

namespace {

void ignore_gd_message(int, const char*, va_list) {}

// gd reports to standard error by default; our callers give their own
// messages, so nothing of gd's may reach the console. Set once: the
// handler is gd's global, and calls may come from several threads.
void silence_gd() {
    static const bool silenced = (gdSetErrorMethod(ignore_gd_message), true);
    (void)silenced;
}

}  // namespace

gd_image make_heightfield_image(int width, int height) {
    silence_gd();
    gd_image im(gdImageCreate(width, height));
    if (!im || gdImageTrueColor(im.get())) return nullptr;
    for (int i = 0; i < 256; ++i) {
        // The writers store indices straight into the pixel rows, so the
        // palette must come out in allocation order.
        const gif_colour c = heightfield_colour(static_cast<unsigned>(i));
        if (gdImageColorAllocate(im.get(), c.red, c.green, c.blue) != i) return nullptr;
    }
    return im;
}

namespace {

// gd's output context over our checked output file: the GIF goes out
// through the file's buffer as gd encodes it, rather than growing whole
// in memory first. A failed write is kept by the file and reported at
// close.
output_file& file_of(gdIOCtx* ctx) { return *static_cast<output_file*>(ctx->data); }

void put_byte(gdIOCtx* ctx, int c) {
    const auto byte = static_cast<unsigned char>(c);
    file_of(ctx).write(&byte, 1);
}

int put_bytes(gdIOCtx* ctx, const void* data, int count) {
    if (count <= 0) return 0;
    file_of(ctx).write(data, static_cast<std::size_t>(count));
    return count;
}

// The GIF encoder only writes; the rest is there for completeness.
int get_byte(gdIOCtx*) { return EOF; }
int get_bytes(gdIOCtx*, void*, int) { return 0; }
int no_seek(gdIOCtx*, const int) { return 0; }
long no_tell(gdIOCtx*) { return -1; }
void no_free(gdIOCtx*) {}

}  // namespace

void write_gif_image(gdImage* im, const std::string& name, const char* kind, std::vector<std::uint8_t>* memory) {
    silence_gd();
    output_file file;
    if (const int err = file.open(name, memory))
        throw fatal_error(system_message(string_printf("Trouble opening %s file %s", kind, name.c_str()), err));
    gdIOCtx ctx{};
    ctx.getC = get_byte;
    ctx.getBuf = get_bytes;
    ctx.putC = put_byte;
    ctx.putBuf = put_bytes;
    ctx.seek = no_seek;
    ctx.tell = no_tell;
    ctx.gd_free = no_free;
    ctx.data = &file;
    // gd's encoder has no failure of its own for a palette image.
    gdImageGifCtx(im, &ctx);
    if (const int err = file.close()) throw_write_error(name, err);
}

gd_image decode_gif_image(std::span<const std::uint8_t> file) {
    // gd takes a buffer's size as an int.
    if (file.size() > INT_MAX) return nullptr;
    silence_gd();
    // gd only reads the buffer; it wants a non-null pointer even for an
    // empty one.
    static const std::uint8_t empty = 0;
    void* data = const_cast<std::uint8_t*>(file.empty() ? &empty : file.data());
    gd_image im(gdImageCreateFromGifPtr(static_cast<int>(file.size()), data));
    if (!im || gdImageTrueColor(im.get()) || gdImageSX(im.get()) <= 0 || gdImageSY(im.get()) <= 0) return nullptr;
    return im;
}
