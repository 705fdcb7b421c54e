# Set-up, build and test on a fresh Debian machine: `make test` does everything.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
VENV_PATH := PATH=$(CURDIR)/$(VENV)/bin:$$PATH
BUILD := build/dev
FUZZ_BUILD := build/fuzz
TSAN_BUILD := build/tsan
FUZZ_SECONDS ?= 20
# The compiler runtime (sanitizers, libFuzzer) is added for whichever clang this
# brings in: its package name carries clang's major version.
DEBIAN_PACKAGES := g++ python3-dev python3-venv clang ccache \
	libflatbuffers-dev flatbuffers-compiler libgtest-dev libusb-1.0-0-dev
# Checked once per build tree; `make clean` or a change here checks again.
DEPS_STAMP := build/.debian-packages
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all deps venv build test test-cpp test-python sanitize fuzz bench demo wheel-check clean

all: build

$(DEPS_STAMP): Makefile
	@set -eo pipefail; updated=; \
	install() { \
	  local missing=""; \
	  for p in "$$@"; do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || \
	      missing="$$missing $$p"; done; \
	  [ -z "$$missing" ] && return; \
	  echo "Installing Debian packages:$$missing"; \
	  [ -n "$$updated" ] || $(SUDO) apt-get update -qq; updated=1; \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; }; \
	install $(DEBIAN_PACKAGES); \
	major=$$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p'); \
	install libclang-rt-$$major-dev
	@mkdir -p $(@D) && touch $@

deps: $(DEPS_STAMP)

$(VENV)/.stamp: requirements-dev.txt | $(DEPS_STAMP)
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.stamp

$(BUILD)/build.ninja: $(VENV)/.stamp CMakeLists.txt
	$(VENV_PATH) cmake -S . -B $(BUILD) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/build.ninja
	$(VENV_PATH) cmake --build $(BUILD)

test-cpp: build
	$(BUILD)/corvix_cpp_tests

# The test files run side by side, each whole in one worker process: most of their time
# is spent waiting on timers and on the simulated sensor. Then the tests marked serial
# run alone. TEST_WORKERS=0 runs the first part in one process too.
TEST_WORKERS ?= 6
PYTEST := PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV)/bin/pytest tests/python -q
test-python: build
	$(PYTEST) -m "not serial" -n $(TEST_WORKERS) --dist loadfile
	$(PYTEST) -m serial

test: test-cpp test-python

# The C++ tests built with clang under ThreadSanitizer, with the lock annotations
# checked (the lock order ones, ACQUIRED_AFTER and ACQUIRED_BEFORE, only under
# -Wthread-safety-beta); any report fails the run.
$(TSAN_BUILD)/build.ninja: $(VENV)/.stamp CMakeLists.txt Makefile
	$(VENV_PATH) cmake -S . -B $(TSAN_BUILD) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wthread-safety -Wthread-safety-beta -Werror=thread-safety"

sanitize: $(TSAN_BUILD)/build.ninja
	$(VENV_PATH) cmake --build $(TSAN_BUILD) --target corvix_cpp_tests
	TSAN_OPTIONS="second_deadlock_stack=1 $(TSAN_OPTIONS)" $(TSAN_BUILD)/corvix_cpp_tests

# Decoders of outside bytes, run under AddressSanitizer with libFuzzer over a small
# seed corpus for a fixed time per target. What a run finds is kept in
# tests/fuzz/findings/<target>; the corpus it grows is thrown away.
fuzz: $(VENV)/.stamp
	$(VENV_PATH) cmake -S tests/fuzz -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(VENV_PATH) cmake --build $(FUZZ_BUILD)
	@set -eo pipefail; grown=$$(mktemp -d); trap 'rm -rf "$$grown"' EXIT; \
	for f in $(FUZZ_BUILD)/fuzz_*; do \
	  name=$$(basename $$f); findings=tests/fuzz/findings/$$name; \
	  mkdir -p $$findings $$grown/$$name; echo "== $$name"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 -artifact_prefix=$$findings/ \
	    $$grown/$$name tests/fuzz/corpus/$$name 2>&1 | tail -n 3; \
	  rmdir -p $$findings 2>/dev/null || true; done

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VPY) bench/run_all.py

# The kit against the simulated sensor: find, connect, set up, stream, decode.
demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VPY) tools/demo.py $(DEMO_ARGS)

# The package installs with pip into a fresh environment and imports from anywhere, and
# a type checker finds its stubs there.
wheel-check: $(DEPS_STAMP)
	rm -rf build/wheel-venv
	$(PYTHON) -m venv build/wheel-venv
	build/wheel-venv/bin/pip install -q .
	cd /tmp && $(CURDIR)/build/wheel-venv/bin/python -c \
	  "import sensor, sensor.sigframe, sensor.framevault, sensor.peerstub, sensor.kitbag, sensor.scrivlet, sensor.tapewright, sensor.armvale, sensor.stickport, sensor.parsewell, sensor.radiohive, sensor.radiodock, sensor.tabulant, sensor.fastlane, sensor.probeline, sensor.fb.Sigframe, sensor.fb.Sample, sensor.fb.Kindtag; print('installed', sensor.__version__)"
	build/wheel-venv/bin/pip install -q $$(grep -E '^(pytest|mypy)==' requirements-dev.txt)
	cd /tmp && $(CURDIR)/build/wheel-venv/bin/python -m pytest -q -p no:cacheprovider \
	  $(CURDIR)/tests/python/test_type_stubs.py

clean:
	rm -rf build
