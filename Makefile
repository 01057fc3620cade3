# The commands a newcomer needs; each installs what is missing first.
.PHONY: run test bench release build deps clean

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

clean:
	rm -rf build
