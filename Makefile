# make run · make test · make bench · make console · make soak · make asan
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, timers and child processes: at one test per
# core the suite keeps only about six cores busy. At three per core every
# core is busy (two per core left a fifth of them idle and took 62 s where
# three take 52 s on 16 cores); beyond that the tests only slow each other.
TEST_JOBS ?= $(shell echo $$(( 3 * $$(nproc) )))
CMAKE_FLAGS ?=

.PHONY: all deps deps-system configure build run console test soak bench asan clean

all: build

deps:
	@bash scripts/deps.sh

deps-system:
	@bash scripts/deps.sh --system

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure: deps $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/kestrova

console: build
	@$(BUILD)/kestrova -console

# The tests' Node.js peers install while the build runs, and the benchmarks
# build while the tests run: each needs only what the other leaves idle. The
# benchmarks build at a lower priority, so the tests keep the cores they need.
test: deps-system $(BUILD)/build.ninja
	@bash scripts/deps.sh --node > $(BUILD)/deps-node.log 2>&1 & node=$$!; \
	  cmake --build $(BUILD) -j $(JOBS); built=$$?; \
	  if ! wait $$node; then cat $(BUILD)/deps-node.log >&2; exit 1; fi; \
	  [ $$built = 0 ] || exit $$built; \
	  nice -n 10 cmake --build $(BUILD) -j $(JOBS) --target benches > $(BUILD)/benches.log 2>&1 & benches=$$!; \
	  (cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300); tested=$$?; \
	  if ! wait $$benches; then cat $(BUILD)/benches.log >&2; exit 1; fi; \
	  exit $$tested

# The whole suite SOAK_RUNS times (default 10) with every core loaded.
soak:
	@BUILD=$(BUILD) JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/soak.sh

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benches
	@bash bench/run.sh $(BUILD)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a tree of its own; the tests' environment (set by the build) turns
# leak detection on and makes a UBSan finding fail its test.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DKX_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)
