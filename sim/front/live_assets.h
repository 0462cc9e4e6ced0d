// The live view's page, built into the program from sim/front/live_view/ (cmake/embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace sim {

struct Asset {
    const char* name;  // file name: "index.html", "live.js", ...
    std::string_view bytes;
};

std::span<const Asset> live_assets();

}  // namespace sim
