# Front door of the project. Every target first installs what is missing (Debian packages).
#   make run      build the firmware and the simulator, boot qelvano in it (ARGS="--seconds 5")
#   make test     build everything and run all the tests
#   make build    build both presets
#   make bench    build and print the benchmark figures (also written to bench/results.md)
#   make coverage run the tests recording the firmware code they execute; lcov and HTML report
#   make flash    write qelvano.hex to a board over UART0 (PORT=/dev/ttyUSB0 XTAL=12000)
#   make clean    remove build/

PORT ?=
XTAL ?= 12000
BAUD ?= 115200
ARGS ?=

FW   := build/firmware
HOST := build/host

.PHONY: deps build firmware host run test bench coverage flash clean

deps:
	@sh tools/install-deps

firmware: deps
	@[ -f $(FW)/build.ninja ] || cmake --preset firmware
	@cmake --build --preset firmware

host: firmware
	@[ -f $(HOST)/build.ninja ] || cmake --preset host
	@cmake --build --preset host

build: host

run: build
	$(HOST)/qelvano-sim $(ARGS) $(FW)/qelvano.elf

test: build
	ctest --preset host

bench: build
	$(HOST)/qelvano-bench --out bench/results.md $(FW)/qelvano.elf

# Every machine of the test suite appends the blocks it ran to a file in build/coverage/blocks;
# the union is mapped to source lines. The report is written even if a test fails, and the
# tests' result is the target's.
COV := build/coverage
coverage: build
	@sh tools/install-deps coverage
	@rm -rf $(COV) && mkdir -p $(COV)/blocks
	@QELVANO_COVERAGE=$(CURDIR)/$(COV)/blocks ctest --preset host; tests=$$?; \
	$(HOST)/qelvano-coverage --blocks $(COV)/blocks --info $(COV)/qelvano.info $(FW)/qelvano.elf && \
	genhtml --quiet --output-directory $(COV)/html $(COV)/qelvano.info && \
	echo "coverage: $(COV)/qelvano.info, $(COV)/html/index.html" && exit $$tests

flash: firmware
	@sh tools/install-deps flash
	@if [ -z "$(PORT)" ]; then \
	    echo "make flash: no serial port given. Use: make flash PORT=/dev/ttyUSB0 [XTAL=12000] [BAUD=115200]" >&2; \
	    exit 2; \
	fi
	lpc21isp -control -hex $(FW)/qelvano.hex $(PORT) $(BAUD) $(XTAL)

clean:
	rm -rf build
