# The two commands of a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps build demo test test-asan bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

demo: build
	./build/default/tools/ovtrace/ovtrace demo

test: build
	ctest --preset default $(CTEST_ARGS)

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan $(CTEST_ARGS)

bench: deps
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target ovtrace_bench
	./build/bench/bench/ovtrace_bench

clean:
	rm -rf build
