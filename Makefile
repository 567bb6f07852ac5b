# The front door. Each target installs what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps ui native build run test bench clean

all: build

deps:
	@bash scripts/install-deps.sh

# The page is embedded in the executable, so it is built first.
ui: deps
	@if [ -f ui/package.json ]; then cd ui && npm run --silent build; fi

native: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

build: ui native

run: build
	@bash scripts/run-app.sh $(BUILD_DIR)

# The benchmarks are built with the tests and each runs once at a tiny size, so a change that breaks one is caught.
test: CMAKE_FLAGS += -DQUELLORA_BUILD_BENCH=ON
test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

# Optimised, with symbols for profiling. The page first, so that the program embeds it (not the
# stand-in page) and the window benchmarks find the real interface.
bench: ui
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLORA_BUILD_BENCH=ON -DQUELLORA_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@bash scripts/run-bench.sh $(BUILD_DIR)-bench

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench ui/dist
