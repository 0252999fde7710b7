# make run · make test · make bench · make benches · make console · make demo · make soak · make asan
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait on sockets, timers and child processes: at one test per
# core the suite keeps only about six cores busy. At three per core every
# core is busy: on 16 cores the suite took 62 s at two per core, 52 s at
# three and 51 s at four, where the tests only slow each other.
TEST_JOBS ?= $(shell echo $$(( 3 * $$(nproc) )))
CMAKE_FLAGS ?=

.PHONY: all deps deps-system configure build run console demo test soak bench benches asan install package clean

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

# The launcher as a desktop program under PREFIX (DESTDIR honoured), and
# the .deb and .rpm in $(BUILD)/packages, signed when RELEASE_KEY names the
# Ed25519 release key (PEM). Both build only what they take, not the tests.
PREFIX ?= /usr/local
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kx_package_inputs
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --component launcher --strip

package: configure
	@cmake --build $(BUILD) -j $(JOBS) --target kx_package_inputs
	@bash packaging/make-packages.sh $(BUILD) $(BUILD)/packages $(if $(RELEASE_KEY),--key "$(RELEASE_KEY)")

# The launcher in QA mode against the development world (tools/devworld),
# signed in as the seeded user USER (given on the command line; 1 otherwise).
DEMO_USER := $(if $(filter command line,$(origin USER)),$(USER),1)
demo: build
	@BUILD=$(BUILD) DEMO_USER=$(DEMO_USER) bash tools/devworld/demo.sh

# The tests' Node.js peers install while the build runs, which they leave
# idle. The benchmarks are not built here: at three tests per core the
# tests keep every core busy, and the benchmarks' thirty compiles (about
# 150 CPU-s) would only take cores from them. `make benches` builds them
# without running them; CI does so after the tests.
test: deps-system $(BUILD)/build.ninja
	@bash scripts/deps.sh --node > $(BUILD)/deps-node.log 2>&1 & node=$$!; \
	  cmake --build $(BUILD) -j $(JOBS); built=$$?; \
	  if ! wait $$node; then cat $(BUILD)/deps-node.log >&2; exit 1; fi; \
	  [ $$built = 0 ] || exit $$built; \
	  bash scripts/ctest.sh $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300

benches: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benches

# The whole suite SOAK_RUNS times (default 10) with every core loaded.
soak:
	@BUILD=$(BUILD) JOBS=$(JOBS) TEST_JOBS=$(TEST_JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/soak.sh

bench: build benches
	@bash bench/run.sh $(BUILD)

# The whole suite built with AddressSanitizer and UndefinedBehaviorSanitizer
# in a tree of its own; the tests' environment (set by the build) turns
# leak detection on and makes a UBSan finding fail its test.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DKX_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/ctest.sh build-asan --output-on-failure -j $(JOBS) --timeout 600

clean:
	rm -rf $(BUILD)
