# make demo: set-up, build, and the main job on generated data.
# make test: set-up, build, every C++ and Python test.
SHELL := /bin/bash
BUILD ?= build
JOBS ?= $(shell nproc)
PY := .venv/bin/python

.PHONY: setup build test test-cpp test-python test-sanitize test-tsan fuzz-build test-fuzz fuzz demo bench clean

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_LONG_SECONDS ?= 600

ASAN_BUILD ?= build-asan
SAN_PRELOAD := $(shell gcc -print-file-name=libasan.so 2>/dev/null) $(shell gcc -print-file-name=libubsan.so 2>/dev/null)

setup:
	@./scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: build
	PYTHONPATH=$(abspath $(BUILD))/python TASKEL_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest -q tests/python

# The C++ tests and the Python tests through the module, built with
# AddressSanitizer and UndefinedBehaviorSanitizer (the runtime is preloaded into
# the interpreter). Leak checking is off for the interpreter, which keeps its own
# memory, and for the OpenCL tests, whose runtime (the ICD loader, PoCL) keeps
# allocations past a dlclose.
test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTASKEL_SANITIZE=address,undefined \
	  -DTASKEL_BUILD_BENCH=OFF -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -E '^OpenClBackend'
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -R '^OpenClBackend'
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LD_PRELOAD="$(SAN_PRELOAD)" \
	  PYTHONPATH=$(abspath $(ASAN_BUILD))/python TASKEL_BUILD_DIR=$(abspath $(ASAN_BUILD)) TASKEL_SANITIZED=1 \
	  $(PY) -m pytest -q tests/python

# The concurrency tests under ThreadSanitizer: many application threads
# searching one index and one engine at once, their single-query searches'
# units running on the library's helper threads, and the unit runner's own
# tests. libgomp is not instrumented (its own barriers would be reported):
# OMP_THREAD_LIMIT=1 runs every OpenMP region (the builds, the batch searches)
# on one thread, while OMP_NUM_THREADS=4 keeps the searches' team, which the
# unit runner serves, at four threads on any machine. The forked-child tests
# stay out (ThreadSanitizer does not support threads started after a fork).
TSAN_BUILD ?= build-tsan
test-tsan: setup
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTASKEL_SANITIZE=thread \
	  -DTASKEL_BUILD_BENCH=OFF -DTASKEL_BUILD_PYTHON=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target taskel_tests
	OMP_NUM_THREADS=4 OMP_THREAD_LIMIT=1 TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/taskel_tests \
	  --gtest_filter='Concurrency.*:Parallel.UnitRunner*:-*Fork*'

# libFuzzer harnesses of the index file loader and the ground-truth reader,
# seeded from tests/fuzz/corpus (new inputs go to the build tree, not the repo).
fuzz-build: setup
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTASKEL_FUZZ=ON -DTASKEL_SANITIZE=address,undefined,fuzzer-no-link -DTASKEL_BUILD_TESTS=OFF \
	  -DTASKEL_BUILD_BENCH=OFF -DTASKEL_BUILD_PYTHON=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

define run_fuzzer
	@mkdir -p $(FUZZ_BUILD)/work/$(1)
	ASAN_OPTIONS=detect_leaks=1 $(FUZZ_BUILD)/tests/fuzz/fuzz_$(1) -max_total_time=$(2) -print_final_stats=1 \
	  -rss_limit_mb=2048 -timeout=20 $(FUZZ_BUILD)/work/$(1) tests/fuzz/corpus/$(1)
endef

test-fuzz: fuzz-build
	$(call run_fuzzer,index_file,$(FUZZ_SECONDS))
	$(call run_fuzzer,groundtruth,$(FUZZ_SECONDS))

fuzz: fuzz-build
	$(call run_fuzzer,index_file,$(FUZZ_LONG_SECONDS))
	$(call run_fuzzer,groundtruth,$(FUZZ_LONG_SECONDS))

test: test-fuzz test-tsan test-sanitize test-cpp test-python

demo: build
	PYTHONPATH=$(abspath $(BUILD))/python $(PY) bench/demo.py

# Side-by-side benchmark, then the same searches on a shared machine (several
# processes at once, and beside busy loops); the peers are installed into .venv
# for it only.
BENCH_ARGS ?=
bench: build
	$(PY) -m pip install -q --disable-pip-version-check -r bench/requirements-bench.txt
	PYTHONPATH=$(abspath $(BUILD))/python $(PY) bench/compare.py $(BENCH_ARGS)
	PYTHONPATH=$(abspath $(BUILD))/python $(PY) bench/compare.py --shared $(BENCH_ARGS)

clean:
	rm -rf $(BUILD)
