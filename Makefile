# Front door of the project. Every target first installs what is missing (Debian packages).
#   make run      build the firmware and the simulator only, boot qelvano in it and serve the
#                 live view on http://127.0.0.1:$(LIVE)/ (ARGS="--seconds 5", LIVE=8080)
#   make test     build everything (firmware, simulator, tests, benchmark) and run all the tests
#   make build    build everything
#   make bench    build and print the benchmark figures, also written to build/bench/results.md;
#                 UPDATE=1 also copies them to the committed bench/results.md
#   make soak     random touches, keys and analog changes on the I/O and clock pages for one
#                 simulated hour (MINUTES=N: N minutes of wall time instead; SEED=S)
#   make coverage run the tests recording the firmware code they execute: lcov and HTML report
#                 under build/coverage, line coverage per firmware file
#   make differential  the block runner against the engine on many random programs (minutes)
#   make fuzz     fuzz the image (SECONDS=60 of wall time, JOBS=1 processes side by side;
#                 TARGET=snapshot fuzzes snapshot files instead)
#   make debug    boot qelvano halted at the reset vector with a GDB server (GDB_PORT=3333)
#   make flash    write qelvano.hex to a board over UART0 (PORT=/dev/ttyUSB0 XTAL=12000)
#                 or to the simulated chip: qelvano-sim --isp --pc pty prints the PORT to give
#   make golden   write the golden screens of tests/display/golden again (after a picture changed)
#   make clean    remove build/
# WERROR=1 with any target makes compiler warnings errors, for the host and the firmware (CI and
# developers use it; a user's newer compiler then does not stop the build for a new warning).

PORT ?=
XTAL ?= 12000
BAUD ?= 115200
ARGS ?=
GDB_PORT ?= 3333
MINUTES ?=
SEED ?= 1
LIVE ?= 8080
SECONDS ?= 60
JOBS ?= 1
TARGET ?= firmware

WERROR ?=
UPDATE ?=

FW     := build/firmware
HOST   := build/host
FUZZ   := build/fuzz
PRESET := host$(if $(filter 1 ON on yes true,$(WERROR)),-werror)

.PHONY: deps configure build firmware host fuzzer run test bench soak coverage differential debug fuzz flash clean golden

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
# firmware that the host build made (the host build runs it as a step of its own).
fuzzer: build

run: configure
	@cmake --build --preset $(PRESET) --target firmware qelvano-sim
	@$(HOST)/qelvano-sim --live $(LIVE) $(ARGS) $(FW)/qelvano.elf

test: build fuzzer
	@sh tools/install-deps test
	ctest --preset $(PRESET)

# Halted at the reset vector until GDB connects; the run ends when GDB goes.
debug: configure
	@sh tools/install-deps debug
	@cmake --build --preset $(PRESET) --target firmware qelvano-sim
	$(HOST)/qelvano-sim --gdb $(GDB_PORT) --gdb-halt --gdb-exit $(ARGS) $(FW)/qelvano.elf

# Results go under build/; the committed bench/results.md changes only with UPDATE=1.
# QEMU, the peer of the delay loop's figure: without it (no root to install it) the bench goes on
# and says which figure it leaves out.
bench: build
	@sh tools/install-deps bench || echo "make bench: going on without QEMU; its figure is left out"
	$(HOST)/qelvano-bench --out build/bench/results.md $(FW)/qelvano.elf
	@if [ -n "$(filter 1 ON on yes true,$(UPDATE))" ]; then \
	    cp build/bench/results.md bench/results.md && echo "make bench: bench/results.md updated"; \
	fi

soak: configure
	@cmake --build --preset $(PRESET) --target qelvano-soak
	$(HOST)/qelvano-soak $(if $(MINUTES),--minutes $(MINUTES)) --seed $(SEED) $(FW)/qelvano.elf

# Every machine of the test suite appends the blocks it ran to a file in build/coverage/blocks;
# the union is mapped to source lines. The report is written even if a test fails, and the
# tests' result is the target's.
COV := build/coverage
coverage: build
	@sh tools/install-deps coverage
	@rm -rf $(COV) && mkdir -p $(COV)/blocks
	@QELVANO_COVERAGE=$(CURDIR)/$(COV)/blocks ctest --preset $(PRESET); tests=$$?; \
	$(HOST)/qelvano-coverage --blocks $(COV)/blocks --info $(COV)/qelvano.info $(FW)/qelvano.elf && \
	genhtml --quiet --output-directory $(COV)/html $(COV)/qelvano.info && \
	echo "coverage: $(COV)/qelvano.info, $(COV)/html/index.html" && exit $$tests

PROGRAMS ?= 200000
differential: build
	QELVANO_DIFFERENTIAL_PROGRAMS=$(PROGRAMS) $(HOST)/test_core --gtest_filter='RunnerDifferential.Random*:LoopSummary.Random*'

fuzz: fuzzer
	@TARGET=$(TARGET) sh tools/fuzz $(SECONDS) $(JOBS)

flash: firmware
	@sh tools/install-deps flash
	@if [ -z "$(PORT)" ]; then \
	    echo "make flash: no serial port given. Use: make flash PORT=/dev/ttyUSB0 [XTAL=12000] [BAUD=115200]" >&2; \
	    exit 2; \
	fi
	lpc21isp -control -hex $(FW)/qelvano.hex $(PORT) $(BAUD) $(XTAL)

clean:
	rm -rf build

# Writes the golden screens of tests/display/golden again, after a picture changed on purpose.
golden: build
	cd $(HOST) && QELVANO_UPDATE_GOLDEN=1 ./test_display --gtest_filter='GoldenScreens.*'
