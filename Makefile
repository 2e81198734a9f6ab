BUILD     ?= build
FUZZBUILD ?= build-fuzz
# clang 16 or later: older clang cannot use libstdc++'s std::expected with a non-trivial error type.
FUZZCXX   ?= clang++-16
JOBS      ?= $(shell nproc)
DATADIR   ?= $(CURDIR)/.rezevav-data

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release
ifneq ($(shell command -v ccache 2>/dev/null),)
CMAKE_FLAGS += -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

.PHONY: deps configure build run test bench fuzz fuzz-run clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# A local single node on $(DATADIR). MINER_ADDRESS and NODE_SECRET_FILE name the miner and the
# file with its header-signing secret; without them the node says what it is missing.
MINER_ADDRESS    ?=
NODE_SECRET_FILE ?=
run: build
	$(BUILD)/rezevav --data-dir $(DATADIR) --network devnet --no-p2p \
	  $(if $(MINER_ADDRESS),--miner-address $(MINER_ADDRESS)) \
	  $(if $(NODE_SECRET_FILE),--node-secret-file $(NODE_SECRET_FILE)) start --mine

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

fuzz: deps
	CXX=$(FUZZCXX) cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
	  $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all

# Each built fuzz target for FUZZ_SECONDS, FUZZ_PARALLEL at once (findings under $(FUZZBUILD)/findings).
FUZZ_SECONDS  ?= 60
FUZZ_PARALLEL ?= 3
fuzz-run:
	FUZZBUILD=$(abspath $(FUZZBUILD)) bash scripts/fuzz-run.sh $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf $(BUILD) $(FUZZBUILD)
