# Front door of the project. Every target first installs what is missing (Debian packages).
#   make run      build the firmware and the simulator, boot qelvano in it (ARGS="--seconds 5")
#   make test     build everything and run all the tests
#   make build    build both presets
#   make bench    build and print the benchmark figures (also written to bench/results.md)
#   make fuzz     fuzz the image (SECONDS=60 of wall time, JOBS=1 processes side by side)
#   make flash    write qelvano.hex to a board over UART0 (PORT=/dev/ttyUSB0 XTAL=12000)
#   make clean    remove build/

PORT ?=
XTAL ?= 12000
BAUD ?= 115200
ARGS ?=
SECONDS ?= 60
JOBS ?= 1

FW   := build/firmware
HOST := build/host
FUZZ := build/fuzz

.PHONY: deps build firmware host fuzzer run test bench fuzz flash clean

deps:
	@sh tools/install-deps

firmware: deps
	@[ -f $(FW)/build.ninja ] || cmake --preset firmware
	@cmake --build --preset firmware

host: firmware
	@[ -f $(HOST)/build.ninja ] || cmake --preset host
	@cmake --build --preset host

# The fuzzer: the simulator built again with clang and libFuzzer, in a build of its own.
fuzzer: firmware
	@[ -f $(FUZZ)/build.ninja ] || cmake --preset fuzz
	@cmake --build --preset fuzz

build: host

run: build
	$(HOST)/qelvano-sim $(ARGS) $(FW)/qelvano.elf

test: build fuzzer
	ctest --preset host

bench: build
	$(HOST)/qelvano-bench --out bench/results.md $(FW)/qelvano.elf

fuzz: fuzzer
	@sh tools/fuzz $(SECONDS) $(JOBS)

flash: firmware
	@sh tools/install-deps flash
	@if [ -z "$(PORT)" ]; then \
	    echo "make flash: no serial port given. Use: make flash PORT=/dev/ttyUSB0 [XTAL=12000] [BAUD=115200]" >&2; \
	    exit 2; \
	fi
	lpc21isp -control -hex $(FW)/qelvano.hex $(PORT) $(BAUD) $(XTAL)

clean:
	rm -rf build
