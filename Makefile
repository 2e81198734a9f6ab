BUILD     ?= build
FUZZBUILD ?= build-fuzz
# clang 16 or later: older clang cannot use libstdc++'s std::expected with a non-trivial error type.
FUZZCXX   ?= clang++-16
JOBS      ?= $(shell nproc)
DATADIR   ?= $(CURDIR)/.rezevav-data
# Where `make run`'s node answers JSON-RPC.
RPC_LISTEN ?= 127.0.0.1:8545

CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release
# Asked when the recipe runs, after `deps` has installed ccache: a value fixed when make reads
# this file would leave a fresh machine's first build without it.
CCACHE_FLAG = $$(command -v ccache >/dev/null 2>&1 && echo -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: deps configure build node run testnet test bench fuzz fuzz-run clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) $(CCACHE_FLAG)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The node and its tools only: what `make run` and `make testnet` start, without the test suite.
node: configure
	cmake --build $(BUILD) -j $(JOBS) --target rezevav tools

# A local single mining node on $(DATADIR), in the foreground. A node never produces below
# height 100, so the first run seeds the chain: the seed tool makes the miner's key
# ($(DATADIR)/miner.secret) and blocks 1 to 99, then prints the miner address. On a seeded
# directory it changes nothing, so every later run resumes the same chain.
SEED = $(BUILD)/tools/rezevav-devnet-seed
run: node
	@miner=$$($(SEED) $(DATADIR)) || exit 1; \
	echo "make run: mining as $$miner on $(DATADIR)"; \
	exec $(BUILD)/rezevav --data-dir $(DATADIR) --network devnet --no-p2p --rpc-listen $(RPC_LISTEN) \
	  --miner-address $$miner --node-secret-file $(DATADIR)/miner.secret start --mine

# Three mining validators on 127.0.0.1 for some minutes, each block checked on all three; not part
# of `make test`.
testnet: node
	python3 tests/e2e/e2e.py --build-dir $(BUILD) testnet

# A failed test's output is printed again after the summary, where a CI page that keeps only the
# end of the run still shows why it failed.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) || \
	  { python3 $(CURDIR)/scripts/failed-test-output.py Testing/Temporary/LastTest.log; exit 1; }

# bench_wasm_reference times the engine beside a reference interpreter when given its release
# tarball (WASM_REFERENCE_TARBALL=path); without it the benchmark runs alone.
WASM_REFERENCE_TARBALL ?=
bench: build
	@if [ -n "$(WASM_REFERENCE_TARBALL)" ]; then \
	  cmake -S . -B $(BUILD) -DORVANE_WASM_REFERENCE_TARBALL=$(abspath $(WASM_REFERENCE_TARBALL)) && \
	  cmake --build $(BUILD) --target wasm_reference bench_wasm_reference || exit 1; fi
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

fuzz: deps
	CXX=$(FUZZCXX) cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF \
	  $(CCACHE_FLAG)
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all

# Each built fuzz target for FUZZ_SECONDS, FUZZ_PARALLEL at once (findings under $(FUZZBUILD)/findings).
FUZZ_SECONDS  ?= 60
FUZZ_PARALLEL ?= 3
fuzz-run:
	FUZZBUILD=$(abspath $(FUZZBUILD)) bash scripts/fuzz-run.sh $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf $(BUILD) $(FUZZBUILD)
