/*
 * Turns a Canvas into PNG bytes and back with libpng. Encoding feeds the canvas row by row to the
 * streaming writer, whose callback appends to a byte vector, and write_png puts that vector in a
 * file. Reading uses the simplified png_image calls instead, which need no callbacks. Failures
 * reported by libpng leave both ways as std::runtime_error.
 */
#include "sim/display/png.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace sim {

namespace {

// libpng must not get control back from its error callback, so this throws; Done in encode_png
// then frees the structs as the exception passes.
[[noreturn]] void on_error(png_structp, png_const_charp message) { throw std::runtime_error(message); }
void on_warning(png_structp, png_const_charp) {}

void append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void no_flush(png_structp) {}

}  // namespace

std::vector<std::uint8_t> encode_png(const Canvas& canvas) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_error, on_warning);
    if (!png) throw std::runtime_error("libpng could not start");
    png_infop info = png_create_info_struct(png);
    // Destroys both structs on a normal return and on a throw alike. It holds their addresses
    // because png_destroy_write_struct takes pointers to the two pointers.
    struct Done {
        png_structp* png;
        png_infop* info;
        ~Done() { png_destroy_write_struct(png, info); }
    } done{&png, &info};
    png_set_write_fn(png, &out, append, no_flush);
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, canvas.width(), canvas.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(static_cast<std::size_t>(canvas.width()) * 3);
    for (unsigned y = 0; y < canvas.height(); ++y) {
        for (unsigned x = 0; x < canvas.width(); ++x) {
            const Rgb c = canvas.at(x, y);
            row[3 * x] = red(c);
            row[3 * x + 1] = green(c);
            row[3 * x + 2] = blue(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    return out;
}

void write_png(const Canvas& canvas, const std::string& path) {
    // Encoding comes before fopen, so a failure in it leaves a file already at the path untouched.
    const auto bytes = encode_png(canvas);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        throw std::runtime_error("cannot write the PNG file " + path);
    }
}

Canvas read_png(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        throw std::runtime_error("cannot read the PNG file " + path + ": " + image.message);
    }
    // Must be set before PNG_IMAGE_SIZE, which works out the buffer from it: at 3 bytes a pixel an
    // 800 x 480 image needs 1,152,000 bytes.
    image.format = PNG_FORMAT_RGB;
    std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr)) {
        png_image_free(&image);
        throw std::runtime_error("cannot read the PNG file " + path + ": " + image.message);
    }
    Canvas canvas(image.width, image.height);
    for (unsigned y = 0; y < image.height; ++y) {
        for (unsigned x = 0; x < image.width; ++x) {
            const png_byte* p = &bytes[(static_cast<std::size_t>(y) * image.width + x) * 3];
            canvas.set(static_cast<int>(x), static_cast<int>(y), Rgb{p[0]} << 16 | Rgb{p[1]} << 8 | p[2]);
        }
    }
    return canvas;
}

}  // namespace sim
