# make run · make test · make bench · make console · make soak
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run console test soak bench clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

configure: deps $(BUILD)/build.ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(BUILD)/kestrova

console: build
	@$(BUILD)/kestrova -console

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole suite SOAK_RUNS times (default 10) with every core loaded.
soak:
	@BUILD=$(BUILD) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/soak.sh

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD)
