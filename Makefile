# Front door of the project. Every target first installs what is missing (Debian packages).
#   make run      build the firmware and the simulator, boot qelvano in it and serve the live
#                 view on http://127.0.0.1:$(LIVE)/ (ARGS="--seconds 5", LIVE=8080)
#   make test     build everything and run all the tests
#   make build    build both presets
#   make bench    build and print the benchmark figures (also written to bench/results.md)
#   make flash    write qelvano.hex to a board over UART0 (PORT=/dev/ttyUSB0 XTAL=12000)
#   make golden   write the golden screens of tests/screen/golden again (after a picture changed)
#   make clean    remove build/

PORT ?=
XTAL ?= 12000
BAUD ?= 115200
ARGS ?=
LIVE ?= 8080

FW   := build/firmware
HOST := build/host

.PHONY: deps build firmware host run test bench flash clean golden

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
	@$(HOST)/qelvano-sim --live $(LIVE) $(ARGS) $(FW)/qelvano.elf

test: build
	@sh tools/install-deps test
	ctest --preset host

bench: build
	$(HOST)/qelvano-bench --out bench/results.md $(FW)/qelvano.elf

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
