# The front door: dependencies, build, tests, demo and benchmarks.
BUILD_DIR ?= build
# Compile jobs: one per usable CPU, as far as memory allows.
ifeq ($(origin JOBS), undefined)
JOBS := $(shell scripts/usable-cpus jobs)
endif
PYTHON ?= /usr/bin/python3

# Checked builds, each in a directory of its own (see README).
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_REQUESTS ?= 20000
# make test's own run of the network fuzzer: short, and the same cases each time.
NETWORK_FUZZ_REQUESTS ?= 1000
NETWORK_FUZZ_SEED ?= 1
# The sanitized suite runs on two CPUs, as a small home box would, while
# make test runs on all there are: between them, every CI run sees both.
SANITIZE_CPUS ?= $(shell scripts/usable-cpus first 2)
# Browser test stacks run side by side, each with its share of the tests.
BROWSER_SHARDS ?= 2
# Each stage of a long run says how long it took.
TIMED = scripts/timed
# The Debian package is built in a directory of its own (see README, "Installing").
PACKAGE_DIR ?= build-package

.PHONY: all deps configure build test unit-test integration-test web-test browser-test demo demo-reset benches bench bench-goals clean
.PHONY: fuzz-replay network-fuzz network-fuzz-http network-fuzz-https fuzz sanitize-test test-small build-times package package-test

all: build

deps:
	$(TIMED) deps scripts/install-deps

configure:
	@[ -f $(BUILD_DIR)/build.ninja ] || cmake -S . -B $(BUILD_DIR) -G Ninja

build: deps configure
	$(TIMED) build cmake --build $(BUILD_DIR) -j $(JOBS)

unit-test: build
	$(TIMED) unit-test $(BUILD_DIR)/unit_tests --gtest_brief=1

# The service listens on fixed ports, so integration tests run in a network
# namespace of their own, apart from anything else on this machine.
integration-test: build
	$(TIMED) integration-test scripts/in-netns $(PYTHON) -m pytest -q tests/integration

# The console: unit tables in Node, then flows in Debian's Chromium against
# the real service and the stand-ins.
web-test: build
	cd web && ../scripts/timed web-test npx vitest run

browser-test: build
	$(TIMED) browser-test $(PYTHON) web/e2e/stack.py --shards=$(BROWSER_SHARDS)

# The network fuzzer against the real service, for a fixed set of cases,
# with a target that answers in plain http and one that answers over TLS.
NETWORK_FUZZER = scripts/in-netns $(PYTHON) tests/fuzz/network_fuzz.py --binary $(BUILD_DIR)/brevant
NETWORK_FUZZ = $(NETWORK_FUZZER) --requests $(NETWORK_FUZZ_REQUESTS) --seed $(NETWORK_FUZZ_SEED)
network-fuzz: network-fuzz-http network-fuzz-https
network-fuzz-http: build
	$(TIMED) network-fuzz-http $(NETWORK_FUZZ) --out $(BUILD_DIR)/network-fuzz-http
network-fuzz-https: build
	$(TIMED) network-fuzz-https $(NETWORK_FUZZ) --tls --out $(BUILD_DIR)/network-fuzz-https

# The integration and browser suites and the network fuzzer spend most of
# their time waiting on their services and pages, each in namespaces of its
# own: they run side by side, and each one's report is printed whole when it
# ends.
test: unit-test fuzz-replay web-test
	@$(MAKE) --no-print-directory -j4 --output-sync=target integration-test browser-test network-fuzz-http \
		network-fuzz-https

# The whole suite as a small home box runs it: on one CPU, then on two. The
# service sizes its event loops, and make its jobs, by the CPUs they may use.
test-small: build
	taskset -c 0 $(MAKE) --no-print-directory test
	taskset -c 0,1 $(MAKE) --no-print-directory test

# The .deb, with Debian's build flags and the last commit's time stamps.
package: deps
	$(TIMED) package env JOBS=$(JOBS) packaging/build-deb . $(PACKAGE_DIR)

# What a packager checks: the files the package lays down, lintian and
# systemd-analyze, and the packaged service forwarding through a real relay
# with its unit's environment (the stand-ins come from the normal build);
# then a second build of the same sources at another path, which must give
# the same bytes. Both builds install the console's npm packages in web/, so
# the package is built after the normal build, never beside it.
package-test: build
	@$(MAKE) --no-print-directory package
	$(TIMED) package-test env BREVANT_PACKAGE_DIR=$(abspath $(PACKAGE_DIR)) scripts/in-netns $(PYTHON) -m pytest -q tests/package
	$(TIMED) package-reproducible env JOBS=$(JOBS) packaging/check-reproducible $(PACKAGE_DIR)/brevant_*.deb

# Every fuzz target over its seed corpus, in the normal build.
fuzz-replay: build
	$(TIMED) fuzz-replay tests/fuzz/replay-corpus $(BUILD_DIR)

# The unit and integration tests under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
sanitize-test: deps
	@[ -f $(SANITIZE_DIR)/build.ninja ] || cmake -S . -B $(SANITIZE_DIR) -G Ninja -DBREVANT_SANITIZE=ON
	$(TIMED) sanitize-build cmake --build $(SANITIZE_DIR) -j $(JOBS) --target unit_tests brevant devbox-portal devbox-gateway devbox-ingress
	$(TIMED) sanitize-tests taskset -c $(SANITIZE_CPUS) tests/sanitize/run-tests $(SANITIZE_DIR)

# Each libFuzzer program for FUZZ_SECONDS, then the network fuzzer against
# the real service for FUZZ_REQUESTS requests.
fuzz: build
	scripts/install-deps fuzz
	@[ -f $(FUZZ_DIR)/build.ninja ] || CXX=clang++-16 cmake -S . -B $(FUZZ_DIR) -G Ninja -DBREVANT_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-programs
	tests/fuzz/run-fuzzers $(FUZZ_DIR) $(FUZZ_SECONDS)
	$(NETWORK_FUZZER) --requests $(FUZZ_REQUESTS)
	$(NETWORK_FUZZER) --requests $(FUZZ_REQUESTS) --tls

# The demo needs only the service and the stand-ins. It is refused before
# anything is built when a demo already runs or its ports are taken.
demo:
	BUILD_DIR=$(BUILD_DIR) scripts/demo check
	@$(MAKE) --no-print-directory deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target brevant devbox-portal devbox-gateway devbox-ingress
	BUILD_DIR=$(BUILD_DIR) scripts/demo

# Empties the demo's routes and logs.
demo-reset:
	scripts/demo reset

benches: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benches

bench: benches
	bench/run-all

# Each performance goal beside its yardstick, measured in the same run.
bench-goals: benches
	bench/goals

# How long a developer waits: the demo's and the full build from an empty
# build directory without the compiler cache, the slowest units, and the
# rebuild after one file changes.
build-times: deps
	bench/build_times.sh

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(PACKAGE_DIR)
