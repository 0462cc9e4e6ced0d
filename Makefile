# Front door of the project. Every target first installs what is missing (Debian packages).
#   make run      build the firmware and the simulator only, boot qelvano in it and serve the
#                 live view on http://127.0.0.1:$(LIVE)/ (ARGS="--seconds 5", LIVE=8080)
#   make test     build everything (firmware, simulator, tests, benchmark) and run all the tests
#   make build    build everything
#   make bench    build and print the benchmark figures, also written to build/bench/results.md;
#                 UPDATE=1 also copies them to the committed bench/results.md
#   make differential  the block runner against the engine on many random programs (minutes)
#   make fuzz     fuzz the image (SECONDS=60 of wall time, JOBS=1 processes side by side)
#   make flash    write qelvano.hex to a board over UART0 (PORT=/dev/ttyUSB0 XTAL=12000)
#   make golden   write the golden screens of tests/screen/golden again (after a picture changed)
#   make clean    remove build/
# WERROR=1 with any target makes compiler warnings errors, for the host and the firmware (CI and
# developers use it; a user's newer compiler then does not stop the build for a new warning).

PORT ?=
XTAL ?= 12000
BAUD ?= 115200
ARGS ?=
LIVE ?= 8080
SECONDS ?= 60
JOBS ?= 1

WERROR ?=
UPDATE ?=

FW     := build/firmware
HOST   := build/host
FUZZ   := build/fuzz
PRESET := host$(if $(filter 1 ON on yes true,$(WERROR)),-werror)

.PHONY: deps configure build firmware host fuzzer run test bench differential fuzz flash clean golden

deps:
	@sh tools/install-deps

# The firmware alone, with its own preset (for flash).
firmware: deps
	@[ -f $(FW)/build.ninja ] || cmake --preset firmware
	@cmake --build --preset firmware

# Configured on every call (a fraction of a second): a change of WERROR takes effect at once.
configure: deps
	@cmake --preset $(PRESET) >/dev/null

# The host build builds the firmware first, as a step of its own.
build host: configure
	@cmake --build --preset $(PRESET)

# The fuzzer: the simulator built again with clang and libFuzzer, in a build of its own, on the
# firmware that the host build made.
fuzzer: build
	@[ -f $(FUZZ)/build.ninja ] || cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz

run: configure
	@cmake --build --preset $(PRESET) --target firmware qelvano-sim
	@$(HOST)/qelvano-sim --live $(LIVE) $(ARGS) $(FW)/qelvano.elf

test: build fuzzer
	@sh tools/install-deps test
	ctest --preset $(PRESET)

# Results go under build/; the committed bench/results.md changes only with UPDATE=1.
bench: build
	$(HOST)/qelvano-bench --out build/bench/results.md $(FW)/qelvano.elf
	@if [ -n "$(filter 1 ON on yes true,$(UPDATE))" ]; then \
	    cp build/bench/results.md bench/results.md && echo "make bench: bench/results.md updated"; \
	fi

PROGRAMS ?= 200000
differential: build
	QELVANO_DIFFERENTIAL_PROGRAMS=$(PROGRAMS) $(HOST)/test_core --gtest_filter='RunnerDifferential.Random*'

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

# Writes the golden screens of tests/screen/golden again, after a picture changed on purpose.
golden: build
	cd $(HOST) && QELVANO_UPDATE_GOLDEN=1 ./test_screen --gtest_filter='GoldenScreens.*'
