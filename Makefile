# make demo: set-up, build, and the main job on generated data.
# make test: set-up, build, every C++ and Python test.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PY := .venv/bin/python

.PHONY: setup build test test-cpp test-python demo bench clean

setup:
	@./scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python TASKEL_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest -q tests/python

test: test-cpp test-python

demo: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PY) bench/demo.py

clean:
	rm -rf $(BUILD)
