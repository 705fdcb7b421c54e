# Set-up, build and test on a fresh Debian machine: `make test` does everything.
SHELL := /bin/bash
PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
BUILD := build/dev
FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 20
DEBIAN_PACKAGES := libflatbuffers-dev flatbuffers-compiler libgtest-dev ccache \
	libusb-1.0-0-dev clang libclang-rt-14-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
export CCACHE_DIR ?= $(HOME)/.cache/ccache

.PHONY: all deps venv build test test-cpp test-python fuzz bench wheel-check clean

all: build

deps:
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing Debian packages:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; fi

$(VENV)/.stamp: requirements-dev.txt
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.stamp

$(BUILD)/build.ninja: $(VENV)/.stamp CMakeLists.txt
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(BUILD) -G Ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(VPY) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(BUILD)

test-cpp: build
	$(BUILD)/corvix_cpp_tests

test-python: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV)/bin/pytest tests/python -q

# Decoders of outside bytes, run under AddressSanitizer with libFuzzer over a small
# seed corpus for a fixed time.
fuzz: deps venv
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S tests/fuzz -B $(FUZZ_BUILD) -G Ninja \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(FUZZ_BUILD)
	@set -eo pipefail; for f in $(FUZZ_BUILD)/fuzz_*; do \
	  name=$$(basename $$f); mkdir -p tests/fuzz/findings/$$name; \
	  echo "== $$name"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 \
	    -artifact_prefix=tests/fuzz/findings/$$name/ \
	    $$(mktemp -d) tests/fuzz/corpus/$$name 2>&1 | tail -n 3; done

test: test-cpp fuzz test-python

bench: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VPY) bench/run_all.py

# The package installs with pip into a fresh environment and imports from anywhere.
wheel-check: deps
	rm -rf build/wheel-venv
	$(PYTHON) -m venv build/wheel-venv
	build/wheel-venv/bin/pip install -q .
	cd /tmp && $(CURDIR)/build/wheel-venv/bin/python -c \
	  "import sensor, sensor.sigframe, sensor.framevault, sensor.peerstub, sensor.kitbag, sensor.scrivlet, sensor.tapewright, sensor.fb.Sigframe, sensor.fb.Sample, sensor.fb.Kindtag; print('installed', sensor.__version__)"

clean:
	rm -rf build
