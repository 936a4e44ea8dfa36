# Front door: set-up, build, test, benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test bench fuzz fuzz-build format run clean

all: build

setup:
	@scripts/setup

configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# `make bench` runs every benchmark; `make bench BENCH=link ARGS="--benchmark_filter=Link"` runs
# bench/link_bench.cpp alone with those arguments.
BENCH ?=
ARGS ?=

bench: build
	@set -e; if [ -n "$(BENCH)" ]; then \
	  b=$(BUILD)/bench/$(BENCH:_bench=)_bench; \
	  [ -x "$$b" ] || { echo "no benchmark $(BENCH); have: $$(cd $(BUILD)/bench && ls *_bench | tr '\n' ' ')"; exit 2; }; \
	  $$b $(ARGS); \
	else for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b $(ARGS); done; fi

# Coverage-guided fuzzing with clang's libFuzzer in its own build folder: `make fuzz` runs every
# target for FUZZ_SECONDS; `make fuzz FUZZ_TARGETS=elf FUZZ_SECONDS=600` runs one for longer.
# `make fuzz-build` only builds the targets (CI does, so that the fuzzing build keeps compiling).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= package elf configuration exchange command_line

fuzz-build:
	@scripts/setup fuzz
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DZELVOR_FUZZ=ON -DZELVOR_BUILD_BENCHMARKS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# `make format` rewrites every tracked C++ file in the project's style (.clang-format); the device
# sources in device/ are in the tile compiler's dialect and keep their own layout.
format:
	@scripts/setup format
	@git ls-files -z '*.cpp' '*.hpp' '*.h' '*.c' ':!device' | xargs -0 clang-format -i --style=file

# `make run` builds brakkel and runs one workload on the simulated device with the stand-in SDK
# tree and the captured configuration device/sim.txucfg: by default the GEMM smoke test on 64 tiles;
# `make run WORKLOAD=diagnostic TILES=1472 ARGS="--timeout-seconds 60"` picks another run.
WORKLOAD ?= gemm-smoke
TILES ?= 64

run: build
	@$(BUILD)/src/brakkel/brakkel --configuration device/sim.txucfg --sdk $(BUILD)/sdk --device sim: \
	  --workload $(WORKLOAD) --tiles $(TILES) $(ARGS)

clean:
	@rm -rf $(BUILD)
