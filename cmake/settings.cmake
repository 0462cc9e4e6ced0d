# Build settings shared by the firmware and the host build, each with its default in one place.

# The four bytes of the display module's write-enable key, carried by the 0xE0 and 0xE7 frames.
# The firmware sends it and the simulator's display stand-in checks it, both from this setting.
set(QELVANO_DISPLAY_KEY "0x4A 0x5B 0x6C 0x7D" CACHE STRING
    "Write-enable key of the display module: four bytes, e.g. \"0x4A 0x5B 0x6C 0x7D\"")

string(REGEX MATCHALL "0[xX][0-9A-Fa-f][0-9A-Fa-f]?" _key_bytes "${QELVANO_DISPLAY_KEY}")
list(LENGTH _key_bytes _key_len)
if(NOT _key_len EQUAL 4)
    message(FATAL_ERROR "QELVANO_DISPLAY_KEY must hold four hex bytes, got \"${QELVANO_DISPLAY_KEY}\"")
endif()
list(JOIN _key_bytes "," QELVANO_DISPLAY_KEY_LIST)
