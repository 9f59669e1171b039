# Front door: `make run` starts acesso, `make test` runs every test.
# Each target installs what is missing first (scripts/setup.sh).

BUILD       ?= build
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
CLANG_BUILD ?= build-clang
TIDY_BUILD  ?= build-tidy
FUZZ_BUILD  ?= build-fuzz
BENCH_BUILD ?= build-bench
LOGS        ?= build-logs
BENCH_ARGS  ?=
CLUSTER_PORT ?= 8888
CLUSTER_TLS_PORT ?= 8443
CLUSTER_PG_PORT ?= 8894
CLUSTER_INSTANCE_PORTS ?= 8891 8892 8893
# Empty: each instance's port + 10.
CLUSTER_METRICS_PORTS ?=
CLUSTER_HAPROXY_METRICS_PORT ?= 8896
CLUSTER_PROMETHEUS_PORT ?= 8895
JOBS        ?= $(shell nproc)
# Fuzz targets run side by side, one per two jobs, at most all four.
FUZZ_JOBS   ?= $(shell j=$$(( $(JOBS) / 2 )); echo $$(( j < 1 ? 1 : j > 4 ? 4 : j )))
FUZZ_SECONDS ?= 600
WERROR      := $(if $(CI),ON,OFF)
# The launcher lets the builds of `make test` share JOBS compilers; alone it only runs them.
# A static library's sources compile without waiting for the libraries it links: more runs
# at once, and a build that goes on past an error (-k 0) reaches every source.
CMAKE_ARGS  := -G Ninja -DACESSO_WERROR=$(WERROR) -DCMAKE_OPTIMIZE_DEPENDENCIES=ON \
               -DCMAKE_CXX_COMPILER_LAUNCHER=$(CURDIR)/scripts/job_slot.sh

.PHONY: all setup setup-browser setup-fuzz setup-clang setup-host-tests setup-test build run \
        test unit-tests tsan-tests browser-tests thread-safety bench fuzz fuzz-ci format tidy clean \
        release-build asan-build tsan-build fuzz-build thread-safety-build \
        run-unit-tests run-load-tests run-tsan-tests run-fuzz-ci run-browser-tests \
        cluster setup-cluster cluster-tests run-cluster-tests run-tidy

all: build

setup:
	@scripts/setup.sh
setup-browser:
	@scripts/setup.sh --browser
setup-fuzz:
	@scripts/setup.sh --fuzz
setup-clang:
	@scripts/setup.sh --clang
setup-cluster:
	@scripts/setup.sh --cluster
setup-host-tests:
	@scripts/setup.sh --promtool
setup-test:
	@scripts/setup.sh --browser --fuzz --clang --cluster --promtool

# Every test, stage by stage and side by side (scripts/stages.sh): the whole suite under
# ASan/UBSan, the concurrency tests under TSan, the fuzz targets for 60 s each, the browser
# tests against the release build, clang's thread-safety analysis over the whole tree, and
# clang-tidy over the tree with its tests and benchmarks.
# Logs go to $(LOGS)/; the last line is "N passed, N failed".
test:
	+@JOBS=$(JOBS) LOGS=$(LOGS) MAKE="$(MAKE)" scripts/stages.sh

# The stages one by one; each first installs what it needs. `build` builds everything, the tests
# too; `run` only the program it starts.
build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
run: setup release-build
	cd $(BUILD) && ./acesso
# Three instances behind HAProxy (HTTP on CLUSTER_PORT, HTTPS on CLUSTER_TLS_PORT) with one
# PostgreSQL, and Prometheus (on CLUSTER_PROMETHEUS_PORT) scraping the instances and HAProxy
# (scripts/cluster.sh), until Ctrl-C or SIGTERM. On a terminal the script runs as a job of its
# own (set -m), so that Ctrl-C reaches it and not make: it stops the cluster and exits 0, and
# make with it.
cluster: setup-cluster release-build
	if [ -t 0 ]; then set -m; fi; env CLUSTER_PORT='$(CLUSTER_PORT)' \
	  CLUSTER_TLS_PORT='$(CLUSTER_TLS_PORT)' CLUSTER_PG_PORT='$(CLUSTER_PG_PORT)' \
	  CLUSTER_INSTANCE_PORTS='$(CLUSTER_INSTANCE_PORTS)' \
	  CLUSTER_METRICS_PORTS='$(CLUSTER_METRICS_PORTS)' \
	  CLUSTER_HAPROXY_METRICS_PORT='$(CLUSTER_HAPROXY_METRICS_PORT)' \
	  CLUSTER_PROMETHEUS_PORT='$(CLUSTER_PROMETHEUS_PORT)' scripts/cluster.sh $(BUILD)
unit-tests: setup-host-tests asan-build
	$(UNIT_TESTS)
tsan-tests: setup-host-tests tsan-build
	$(TSAN_TESTS)
browser-tests: setup-browser release-build
	$(BROWSER_TESTS)
fuzz-ci: setup-fuzz fuzz-build
	$(FUZZ_CI)
cluster-tests: setup-cluster release-build
	$(CLUSTER_TESTS)
# clang's thread-safety analysis: a clang++ build of the whole tree, tests and benchmarks
# included, with -Wthread-safety and every warning an error. It compiles only.
thread-safety: setup-clang thread-safety-build

# The cluster tests (label "cluster") run in a stage of their own.
ASAN_CTEST    = ctest --output-on-failure -j $(JOBS) --timeout 600 -LE cluster
UNIT_TESTS    = cd $(ASAN_BUILD) && $(ASAN_CTEST)
# The RUN_SERIAL tests (the load tests) of the ASan build, as a ctest regular expression.
SERIAL_TESTS  = cd $(ASAN_BUILD) && serial=$$(cmake -P $(CURDIR)/cmake/serial_tests.cmake)
TSAN_TESTS    = cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 \
                ctest --output-on-failure -j $(JOBS) -L tsan --timeout 600
BROWSER_TESTS = $(MAKE) --no-print-directory -C tests/browser test BIN=$(CURDIR)/$(BUILD)/acesso
FUZZ_CI       = FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh $(FUZZ_BUILD) 60
# Real instances, HAProxy and PostgreSQL, from the release build; two tests at a time, each
# with ports and directories of its own.
CLUSTER_TESTS = cmake --build $(BUILD) -j $(JOBS) --target tests_cluster && cd $(BUILD) && \
                ctest --output-on-failure -j 2 -L cluster --timeout 600

# Builds and runs without setup, as scripts/stages.sh calls them. The release build builds
# the program only, the TSan build the tests that run under TSan.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DACESSO_SANITIZE=address,undefined

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DACESSO_SANITIZE=thread

# No optimisation and no debug information: this build is only compiled, the benchmarks
# with the rest, so that they keep building between runs of `make bench`.
CLANG_ARGS  := -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= -DACESSO_THREAD_SAFETY=ON \
               -DACESSO_BENCH=ON
$(CLANG_BUILD)/build.ninja:
	cmake -S . -B $(CLANG_BUILD) $(CMAKE_ARGS) $(CLANG_ARGS)

# A clang build with libFuzzer, ASan and UBSan.
$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_ARGS) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
	  "-DCMAKE_CXX_FLAGS=-O1 -g -fsanitize=fuzzer-no-link" -DACESSO_SANITIZE=address,undefined \
	  -DACESSO_TESTS=OFF -DACESSO_FUZZ=ON

release-build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target acesso
asan-build: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
tsan-build: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests
# Goes on past a failure, so that the log has every report.
thread-safety-build: $(CLANG_BUILD)/build.ninja
	cmake --build $(CLANG_BUILD) -j $(JOBS) -- -k 0
fuzz-build: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# `make test` runs the ASan build's RUN_SERIAL tests (the load tests) in a ctest run of their
# own, still one at a time, after the other stages.
run-unit-tests:
	$(SERIAL_TESTS) && $(ASAN_CTEST) -E "$$serial"
run-load-tests:
	$(SERIAL_TESTS) && $(ASAN_CTEST) -R "$$serial"
run-tsan-tests:
	$(TSAN_TESTS)
run-browser-tests:
	$(BROWSER_TESTS)
run-fuzz-ci:
	$(FUZZ_CI)
run-cluster-tests:
	$(CLUSTER_TESTS)
# clang-tidy reads the compile commands of the clang build configured again in a directory of
# its own, never built, while the thread-safety build runs beside it. Configured each time:
# nothing builds there, so nothing else would see a source added to the tree.
run-tidy:
	cmake -S . -B $(TIDY_BUILD) $(CMAKE_ARGS) $(CLANG_ARGS) >/dev/null
	scripts/tidy.sh $(TIDY_BUILD) $(JOBS)

# Benchmarks, in a release build of their own: acesso against nginx, memory slopes and
# micro-benchmarks. They report and never fail on a figure. BENCH_ARGS go to acesso_bench,
# e.g. make bench BENCH_ARGS="--rounds 3 --seconds 2".
bench: setup
	@scripts/setup.sh --bench --cluster
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACESSO_BENCH=ON \
	  -DACESSO_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run.sh $(BENCH_BUILD) $(BENCH_ARGS)

# clang-tidy (.clang-tidy; every finding an error) over the tree, its tests and benchmarks,
# JOBS files at once: the tidy stage of `make test` (scripts/tidy.sh).
tidy: setup-clang run-tidy

# Fuzzing: `make fuzz` runs each target for FUZZ_SECONDS; `make fuzz-ci` (part of `make test`)
# for 60 s, after its regression inputs. Grown corpora stay in $(FUZZ_BUILD)/fuzz-work/.
fuzz: setup-fuzz fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(CLANG_BUILD) $(TIDY_BUILD) $(LOGS)
