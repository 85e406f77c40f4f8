# The front door: `make run` starts the demo, `make test` runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-unit test-integration test-browser clean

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

clean:
	rm -rf $(BUILD)
