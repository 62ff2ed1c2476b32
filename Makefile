# The front door: dependencies, build, tests, demo and benchmarks.
BUILD_DIR ?= build
JOBS ?= 2
PYTHON ?= /usr/bin/python3

.PHONY: all deps configure build test unit-test integration-test web-test browser-test demo bench clean

all: build

deps:
	scripts/install-deps

configure:
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

unit-test: build
	$(BUILD_DIR)/unit_tests --gtest_brief=1

# The service listens on fixed ports, so integration tests run in a network
# namespace of their own, apart from anything else on this machine.
integration-test: build
	scripts/in-netns $(PYTHON) -m pytest -q tests/integration

# The console: unit tables in Node, then flows in Debian's Chromium against
# the real service and the stand-ins.
web-test: build
	cd web && npx vitest run

browser-test: build
	scripts/in-netns $(PYTHON) web/e2e/stack.py

test: unit-test integration-test web-test browser-test

demo: build
	scripts/demo

bench: build
	bench/run-all

clean:
	rm -rf $(BUILD_DIR)
