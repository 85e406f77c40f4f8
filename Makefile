# The front door: `make run` starts the demo, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-unit test-integration test-browser clean bench

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD) -j $(JOBS)

run: build
	@scripts/run-demo

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@if [ -f tests/browser/package.json ]; then scripts/test-browser; fi

# Benchmarks side by side with nginx, release build in build-release; writes
# bench/RESULTS.md (bench/README.md). Not part of `make test`.
bench: deps
	@BENCH_BUILD=build-release JOBS=$(JOBS) bench/run-bench

clean:
	rm -rf $(BUILD)

# Sanitizers and fuzzing (scripts/test-sanitize, scripts/fuzz; clang for the fuzzers).
.PHONY: test-sanitize fuzz fuzz-replay

test-sanitize: deps
	@JOBS=$(JOBS) scripts/test-sanitize

# Each harness for FUZZ_SECONDS (default 300); executions and findings per harness.
fuzz: deps
	@JOBS=$(JOBS) scripts/fuzz run

# Each harness once over its seed corpus in tests/fuzz/corpus/.
fuzz-replay: deps
	@JOBS=$(JOBS) scripts/fuzz replay
