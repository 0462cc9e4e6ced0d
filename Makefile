# Front door of the project. Every target first installs what is missing (Debian packages).
#   make run      build the firmware and the simulator, boot qelvano in it (ARGS="--seconds 5")
#   make test     build everything and run all the tests
#   make build    build both presets
#   make bench    build and print the benchmark figures (also written to bench/results.md)
#   make debug    boot qelvano halted at the reset vector with a GDB server (GDB_PORT=3333)
#   make flash    write qelvano.hex to a board over UART0 (PORT=/dev/ttyUSB0 XTAL=12000)
#   make clean    remove build/

PORT ?=
XTAL ?= 12000
BAUD ?= 115200
ARGS ?=
GDB_PORT ?= 3333

FW   := build/firmware
HOST := build/host

.PHONY: deps build firmware host run test bench debug flash clean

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

debug: build
	@sh tools/install-deps debug
	$(HOST)/qelvano-sim --gdb $(GDB_PORT) --gdb-halt --gdb-exit $(ARGS) $(FW)/qelvano.elf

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
