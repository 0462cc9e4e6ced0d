/*
 * Rasterises single characters through FreeType and blends them onto a canvas. Font::get() hands
 * out one process-wide object per face; draw() and width() walk the text a byte at a time and take
 * each bitmap and advance from glyph(), which renders a character at a given size once and then
 * serves it from glyphs_. Both lock mutex_ first, since the cache and the FreeType face are shared
 * by all callers.
 */
#include "sim/display/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <stdexcept>

namespace sim {

namespace {

constexpr const char* kFontDir = "/usr/share/fonts/truetype/dejavu/";

const char* file_of(Font::Face face) {
    switch (face) {
        case Font::Face::Sans: return "DejaVuSans.ttf";
        case Font::Face::SansBold: return "DejaVuSans-Bold.ttf";
        case Font::Face::Mono: return "DejaVuSansMono.ttf";
    }
    return "DejaVuSans.ttf";
}

}  // namespace

// Owns the FreeType handles; the face is released first because FT_Done_FreeType also destroys the
// faces of its library.
struct Font::Library {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    ~Library() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }
};

const Font& Font::get(Face face) {
    // The first call builds all three faces, whatever its argument; a constructor that throws
    // leaves its static unbuilt, so the next call tries again.
    static const Font sans(std::string(kFontDir) + file_of(Face::Sans));
    static const Font bold(std::string(kFontDir) + file_of(Face::SansBold));
    static const Font mono(std::string(kFontDir) + file_of(Face::Mono));
    switch (face) {
        case Face::SansBold: return bold;
        case Face::Mono: return mono;
        default: return sans;
    }
}

Font::Font(const std::string& path) : ft_(std::make_unique<Library>()) {
    if (FT_Init_FreeType(&ft_->library) != 0) throw std::runtime_error("FreeType could not be started");
    if (FT_New_Face(ft_->library, path.c_str(), 0, &ft_->face) != 0) {
        throw std::runtime_error("cannot read the font " + path + " (Debian package fonts-dejavu-core)");
    }
}

Font::~Font() = default;

// Pixel sizes are set so that ascent plus descent fill `size`.
int Font::ascent(unsigned size) const {
    const FT_Face f = ft_->face;
    return static_cast<int>(size * f->ascender / (f->ascender - f->descender));
}

// The caller must hold mutex_. The returned reference survives later insertions because std::map
// does not move its nodes.
const Font::Glyph& Font::glyph(unsigned size, unsigned char c) const {
    const unsigned key = size << 8 | c;
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
    const FT_Face f = ft_->face;
    // FreeType wants the em size, not the line height: with 2048 units per em, ascender 1900 and
    // descender -500, size 24 gives 24 * 2048 / 2400 = 20.
    const unsigned em = static_cast<unsigned>(size * f->units_per_EM / (f->ascender - f->descender));
    Glyph g;
    // A failure leaves an empty glyph with zero advance, which is cached like any other.
    if (FT_Set_Pixel_Sizes(f, 0, em) == 0 && FT_Load_Char(f, c, FT_LOAD_RENDER) == 0) {
        const FT_GlyphSlot s = f->glyph;
        g.left = s->bitmap_left;
        g.top = s->bitmap_top;
        g.advance = static_cast<int>(s->advance.x >> 6);
        g.width = s->bitmap.width;
        g.rows = s->bitmap.rows;
        g.coverage.resize(static_cast<std::size_t>(g.width) * g.rows);
        for (unsigned r = 0; r < g.rows; ++r) {
            for (unsigned x = 0; x < g.width; ++x) {
                // Rows in FreeType's buffer are pitch bytes apart, which can exceed the width;
                // coverage is packed without gaps.
                g.coverage[r * g.width + x] = s->bitmap.buffer[static_cast<int>(r) * s->bitmap.pitch + static_cast<int>(x)];
            }
        }
    }
    return glyphs_.emplace(key, std::move(g)).first->second;
}

int Font::draw(Canvas& canvas, int x, int y, std::string_view text, unsigned size, Rgb colour) const {
    std::lock_guard lock(mutex_);
    const int baseline = y + ascent(size);
    int pen = x;
    for (const char ch : text) {
        const Glyph& g = glyph(size, static_cast<unsigned char>(ch));
        for (unsigned r = 0; r < g.rows; ++r) {
            for (unsigned c = 0; c < g.width; ++c) {
                const unsigned a = g.coverage[r * g.width + c];
                if (a) canvas.mix(pen + g.left + static_cast<int>(c), baseline - g.top + static_cast<int>(r), colour, a);
            }
        }
        pen += g.advance;
    }
    return pen - x;
}

int Font::width(std::string_view text, unsigned size) const {
    std::lock_guard lock(mutex_);
    int w = 0;
    for (const char ch : text) w += glyph(size, static_cast<unsigned char>(ch)).advance;
    return w;
}

}  // namespace sim
