# The front door: `make run` starts the demo, `make test` runs every test
# but the slow load tests (`make test-slow`).
BUILD ?= build
JOBS ?= $(shell nproc)
# Under CI (CI=true) a compiler warning fails the build.
ifeq ($(CI),true)
CMAKE_FLAGS += -DBRINMOOR_WERROR=ON
endif

.PHONY: all deps build build-tests run test test-unit test-integration test-deploy test-browser test-slow format clean bench deb

all: build

deps:
	@scripts/install-deps

# Configured again when the CMake flags change (e.g. CI=true after a local build).
$(BUILD)/build.ninja: FORCE
	@if [ ! -f $@ ] || [ "$$(cat $(BUILD)/.cmake-flags 2>/dev/null)" != "$(CMAKE_FLAGS)" ]; then \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINMOOR_WERROR=OFF $(CMAKE_FLAGS) && \
	  echo "$(CMAKE_FLAGS)" > $(BUILD)/.cmake-flags; \
	fi

# `make build` and `make run` build only the service and the stand-in model;
# the test targets build the tests as well.
build: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD) -j $(JOBS) brinmoor mock-gemini

build-tests: deps $(BUILD)/build.ninja
	@ninja -C $(BUILD) -j $(JOBS)

run: build
	@scripts/run-demo

# Unit, integration and deployment tests (not the slow ones), then the browser tests.
test: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow
	@scripts/test-browser

test-unit: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

test-integration: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L integration -LE slow

test-deploy: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L deploy

test-browser: build
	@scripts/test-browser

# The load tests at full size, one at a time (label "slow").
test-slow: build-tests
	cd $(BUILD) && ctest --output-on-failure -j 1 -L slow

# clang-format over every C++ file of the tree (.clang-format).
format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Benchmarks side by side with nginx, release build in build-release; writes
# bench/RESULTS.md (bench/README.md). Not part of `make test`.
bench: deps
	@BENCH_BUILD=build-release JOBS=$(JOBS) bench/run-bench

# The Debian package: a release build (-O2, debug information split off into
# $(DEB_BUILD)/brinmoor.debug) of the service alone, packed by CPack into
# $(DEB_BUILD)/brinmoor_<version>_<arch>.deb (cmake/Package.cmake). Same
# flags as $(BUILD), so that ccache gives back its objects.
DEB_BUILD ?= build-deb
deb: deps
	@cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINMOOR_TESTS=OFF -DBRINMOOR_WERROR=OFF $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(DEB_BUILD) -j $(JOBS) brinmoor-stripped
	@cd $(DEB_BUILD) && cpack -G DEB

clean:
	rm -rf $(BUILD)

FORCE:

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
