// Text drawn with a TrueType face through FreeType: the display's text frames and the labels
// of its pictures.
//
// Characters are bytes, taken as Latin-1 (so 0x41 is 'A' and 0xB0 is the degree sign). Faces
// come from Debian's fonts-dejavu-core; the first use of a face loads it and a missing file is
// an error that names the package. Rendered glyphs are kept per size, so a text drawn again
// costs only the copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sim/display/canvas.h"

namespace sim {

class Font {
public:
    enum class Face { Sans, SansBold, Mono };

    // The face, loaded on first use. Throws std::runtime_error if its file cannot be read.
    static const Font& get(Face face);

    // Draws `text` with the top of its line box at y and its left edge at x, `size` pixels
    // high (ascent plus descent); returns the width it took.
    int draw(Canvas& canvas, int x, int y, std::string_view text, unsigned size, Rgb colour) const;
    // The width `text` takes at `size`.
    int width(std::string_view text, unsigned size) const;
    // The height of a line box at `size`: what draw() covers from y down.
    static int line_height(unsigned size) { return static_cast<int>(size); }

    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

private:
    struct Glyph {
        int left = 0, top = 0;  // from the pen position on the baseline to the bitmap's corner
        int advance = 0;
        unsigned width = 0, rows = 0;
        std::vector<std::uint8_t> coverage;
    };
    explicit Font(const std::string& path);
    const Glyph& glyph(unsigned size, unsigned char c) const;
    int ascent(unsigned size) const;

    struct Library;
    std::unique_ptr<Library> ft_;
    mutable std::mutex mutex_;
    mutable std::map<unsigned, Glyph> glyphs_;  // by size << 8 | character
};

}  // namespace sim
