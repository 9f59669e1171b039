# Front door: `make run` starts acesso, `make test` runs every test.
# Each target installs what is missing first (scripts/setup.sh).

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
BENCH_BUILD ?= build-bench
BENCH_ARGS ?=
JOBS       ?= $(shell nproc)
WERROR     := $(if $(CI),ON,OFF)
CMAKE_ARGS := -G Ninja -DACESSO_WERROR=$(WERROR)

.PHONY: all setup build run test unit-tests tsan-tests browser-tests bench fuzz format tidy clean

all: build

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./acesso

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug \
	  -DACESSO_SANITIZE=address,undefined

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DACESSO_SANITIZE=thread

# Every test: the whole suite under ASan/UBSan, the concurrency tests under TSan, then the
# browser tests against the release build.
test: unit-tests fuzz-ci tsan-tests browser-tests

unit-tests: setup $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

tsan-tests: setup $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan --timeout 600

browser-tests: build
	@if [ -d tests/browser ]; then scripts/setup.sh --browser && $(MAKE) -C tests/browser test BIN=$(CURDIR)/$(BUILD)/acesso; fi

# Benchmarks, in a release build of their own: acesso against nginx, memory slopes and
# micro-benchmarks. They report and never fail on a figure. BENCH_ARGS go to acesso_bench,
# e.g. make bench BENCH_ARGS="--rounds 3 --seconds 2".
bench: setup
	@scripts/setup.sh --bench
	cmake -S . -B $(BENCH_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DACESSO_BENCH=ON \
	  -DACESSO_TESTS=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run.sh $(BENCH_BUILD) $(BENCH_ARGS)

# Static analysis over the build's compile commands (not part of `make test`).
tidy: $(BUILD)/build.ninja
	clang-tidy -p $(BUILD) --quiet $$(git ls-files 'platform/*.cpp' 'auth/*.cpp' 'pages/*.cpp' 'host/*.cpp')

# Fuzzing: a clang build with libFuzzer, ASan and UBSan. `make fuzz` runs each target for
# FUZZ_SECONDS; `make fuzz-ci` (part of `make test`) for 60 s, after its regression inputs.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 600
.PHONY: fuzz-build fuzz-ci

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_ARGS) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE= \
	  "-DCMAKE_CXX_FLAGS=-O1 -g -fsanitize=fuzzer-no-link" -DACESSO_SANITIZE=address,undefined \
	  -DACESSO_TESTS=OFF -DACESSO_FUZZ=ON

fuzz-build: setup
	@scripts/setup.sh --fuzz
	@$(MAKE) --no-print-directory $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) 60

format:
	clang-format -i $$(git ls-files '*.h' '*.cpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
