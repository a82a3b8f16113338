# The two commands of a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 30
FUZZ_TARGETS := fuzz_datapoint_name fuzz_csv_format fuzz_logblob fuzz_pv_name

.PHONY: all deps build demo test test-asan bench fuzz clean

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

# Each fuzz target runs FUZZ_SECONDS on its seeds (fuzz/corpus/<target>, read only) and the inputs
# it found before (build/fuzz/corpus/<target>, where new ones go). A crash, a sanitizer report,
# a leak or a hang fails the target; its input lands in build/fuzz/artifacts/.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	@mkdir -p build/fuzz/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  printf 'fuzz: %s for %s s ... ' $$t $(FUZZ_SECONDS); \
	  if UBSAN_OPTIONS=print_stacktrace=1 build/fuzz/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	      -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$$t- \
	      build/fuzz/corpus/$$t fuzz/corpus/$$t >build/fuzz/$$t.log 2>&1; then \
	    sed -n 's/^stat::number_of_executed_units: *\([0-9]*\)/\1 runs/p' build/fuzz/$$t.log; \
	  else \
	    echo "FAILED (whole output in build/fuzz/$$t.log)"; tail -n 80 build/fuzz/$$t.log; exit 1; \
	  fi; \
	done

clean:
	rm -rf build
