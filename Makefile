# Front door: set-up, build, test, benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup configure build test bench clean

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

clean:
	@rm -rf $(BUILD)
