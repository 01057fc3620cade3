# The commands a newcomer needs; each installs what is missing first.
.PHONY: run test bench release build fuzz deps clean

JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target sandbox-tools -j $(JOBS)

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test -j $(JOBS)

run: release
	scripts/demo build/release/sandbox-tools

test: release build
	scripts/run-tests

bench: release
	cmake --build --preset release -j $(JOBS)
	bench/run build/release

# Each fuzz target runs for FUZZ_SECONDS; crashes leave their input in build/fuzz.
FUZZ_SECONDS ?= 30
fuzz: deps
	CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANDBOX_TOOLS_FUZZ=ON \
	  -DSANDBOX_TOOLS_TESTS=OFF "-DCMAKE_CXX_FLAGS=-O1" "-DCMAKE_CXX_FLAGS_RELEASE=" >/dev/null
	cmake --build build/fuzz -j $(JOBS) --target fuzz_dispatch fuzz_utf8_decoder fuzz_http_headers
	cd build/fuzz && for t in fuzz_dispatch fuzz_utf8_decoder fuzz_http_headers; do \
	  ./fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 || exit 1; done

clean:
	rm -rf build
