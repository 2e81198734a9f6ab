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

.PHONY: deps configure build test bench fuzz clean

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

fuzz: deps
	CXX=$(FUZZCXX) cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF
	cmake --build $(FUZZBUILD) -j $(JOBS) --target fuzz_all

clean:
	rm -rf $(BUILD) $(FUZZBUILD)
