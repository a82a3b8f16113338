# The two commands of a fresh machine: `make demo` and `make test`. `make help` lists the targets.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=
DEMO_ARGS ?=
SERVE_ARGS ?=
# The port of `make serve`; 0 picks a free one (the printed URL names it).
PORT ?= 8080
FUZZ_SECONDS ?= 30
# What `make bench-armhf` runs under qemu-user: the cyclic paths, whose relative figures count.
ARMHF_BENCH_ARGS ?= --benchmark_filter='^BM_(SamplingRun|ReferenceRing|OneTrigger|HandCheck|TwoTriggers|TwoComparisonsFloor|DriveResult)'
FUZZ_TARGETS := fuzz_datapoint_name fuzz_csv_format fuzz_logblob fuzz_pv_name fuzz_drive_result fuzz_ovix_calls
DEMO_LOG := build/demo-build.log
# format-check and tidy look at what changed against this revision, new files included.
CHANGED_SINCE ?= HEAD

.PHONY: all help deps build demo serve test test-asan test-clang test-armhf test-browser bench bench-armhf fuzz format-check tidy clean

all: build

help:
	@echo 'make demo       build the ovtrace program and the module, run the demo (options: DEMO_ARGS="...")'
	@echo 'make serve      build the program, the module and the page, serve the page on 127.0.0.1:8080 (data in serve-data/;'
	@echo '                PORT=N another port, PORT=0 any free one, the printed URL names it; SERVE_ARGS="--host NAME" adds a Host name to answer for)'
	@echo 'make test       build everything, run all tests (CTEST_ARGS="..." for ctest, e.g. -R Demo)'
	@echo 'make test-asan  all tests again under AddressSanitizer and UndefinedBehaviorSanitizer'
	@echo 'make test-clang all tests again built with clang, its thread-safety analysis and -Werror'
	@echo 'make test-armhf all tests and the demo again for 32-bit ARM (armhf), built with clang, run through qemu-user'
	@echo 'make test-browser  the page of ovtrace serve in headless chromium (tests/web)'
	@echo 'make bench      benchmarks, release build'
	@echo 'make bench-armhf  the cyclic paths'"'"' benchmarks for 32-bit ARM under qemu-user (relative figures only;'
	@echo '                ARMHF_BENCH_ARGS="..." other benchmark options, "" all of them)'
	@echo 'make fuzz       each libFuzzer target for FUZZ_SECONDS (default 30) on its seeds'
	@echo 'make format-check  the changed lines against .clang-format (CHANGED_SINCE=REV, default HEAD; all: the whole tree)'
	@echo 'make tidy       clang-tidy (.clang-tidy) on the changed sources (CHANGED_SINCE=REV; all: every source)'
	@echo 'make build      build everything without running anything (also plain `make`)'
	@echo 'make deps       install the packages of all targets (scripts/install-deps.sh)'
	@echo 'make clean      remove build/'
	@echo 'JOBS=N          parallel compile and test jobs (default: the number of CPUs)'

# Installs everything for all targets; each target below installs what it needs itself.
deps:
	@scripts/install-deps.sh all

build:
	@scripts/install-deps.sh test
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

# The warnings of a build log worth a user's eye, each once: CMake's with their text (such as the
# page's chart library missing) and the compiler's and the linker's lines.
BUILD_WARNINGS := awk ' \
  /^CMake [A-Za-z ]*Warning/ { block = $$0; next } \
  block != "" { if ($$0 ~ /^[ \t]*$$/) { if (!seen[block]++) print block; block = "" } else block = block "\n" $$0; next } \
  /(^|[ :])warning: / && !seen[$$0]++ { print } \
  END { if (block != "" && !seen[block]++) print block }'

# Builds only the program, the module and what they load, with the build output in $(DEMO_LOG)
# (shown when the build fails, its warnings when it succeeds), so that the demo's own output
# stands alone.
demo:
	@scripts/install-deps.sh demo
	@mkdir -p build
	@echo "make demo: building the ovtrace program, the trace recorder module and the drive driver in build/default (output in $(DEMO_LOG))"
	@if ! { cmake --preset default && cmake --build --preset default -j $(JOBS) --target ovtrace_tool ovdrive; } \
	    >$(DEMO_LOG) 2>&1; then \
	  cat $(DEMO_LOG) >&2; echo "make demo: the build failed (its output is in $(DEMO_LOG))" >&2; exit 1; \
	fi
	@warnings=$$($(BUILD_WARNINGS) $(DEMO_LOG)); \
	if [ -n "$$warnings" ]; then \
	  { echo "make demo: the build warns (all its output is in $(DEMO_LOG)):"; \
	    printf '%s\n\n' "$$warnings" | sed 's/^./  &/'; } >&2; \
	fi
	@./build/default/tools/ovtrace/ovtrace demo $(DEMO_ARGS)

# As demo, with the page (the program's build copies it into build/default/web); it serves until
# Ctrl-C. The build's output goes to $(SERVE_LOG).
SERVE_LOG := build/serve-build.log
serve:
	@scripts/install-deps.sh demo web
	@mkdir -p build
	@echo "make serve: building the ovtrace program, the module, the drive driver and the page in build/default (output in $(SERVE_LOG))"
	@if ! { cmake --preset default && cmake --build --preset default -j $(JOBS) --target ovtrace_tool ovdrive; } \
	    >$(SERVE_LOG) 2>&1; then \
	  cat $(SERVE_LOG) >&2; echo "make serve: the build failed (its output is in $(SERVE_LOG))" >&2; exit 1; \
	fi
	@warnings=$$($(BUILD_WARNINGS) $(SERVE_LOG)); \
	if [ -n "$$warnings" ]; then \
	  { echo "make serve: the build warns (all its output is in $(SERVE_LOG)):"; \
	    printf '%s\n\n' "$$warnings" | sed 's/^./  &/'; } >&2; \
	fi
	@./build/default/tools/ovtrace/ovtrace serve --port $(PORT) --data serve-data $(SERVE_ARGS)

test: build
	ctest --preset default -j $(JOBS) $(CTEST_ARGS)

test-asan:
	@scripts/install-deps.sh asan
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) $(CTEST_ARGS)

# The clang preset: the same build and tests with clang, which also checks the locking rules
# (-Wthread-safety).
test-clang:
	@scripts/install-deps.sh test fuzz
	@cmake --preset clang >/dev/null
	@cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS) $(CTEST_ARGS)

# The second target, 32-bit ARM (armhf): the whole suite built with clang for arm-linux-gnueabihf
# (cmake/arm-linux-gnueabihf.cmake), run by CTest through qemu-user, then the demo once, also
# through qemu-user, with its files in build/armhf/demo-data.
test-armhf:
	@scripts/install-deps.sh armhf
	@cmake --preset armhf >/dev/null
	@cmake --build --preset armhf -j $(JOBS)
	ctest --preset armhf -j $(JOBS) $(CTEST_ARGS)
	@if qemu-arm ./build/armhf/tools/ovtrace/ovtrace demo --data build/armhf/demo-data $(DEMO_ARGS) \
	    >build/armhf/demo.log 2>&1; then \
	  echo "test-armhf: the demo ran through qemu-arm (its output: build/armhf/demo.log)"; \
	else \
	  cat build/armhf/demo.log >&2; echo "test-armhf: the demo failed through qemu-arm" >&2; exit 1; \
	fi

# The page of `ovtrace serve` in Debian's chromium, headless, driven by playwright-core: the test
# starts the server on a free port with a temporary data folder, records through the page and
# stops the server; before it, the chart's decimation without a browser.
test-browser:
	@scripts/install-deps.sh demo browser
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS) --target ovtrace_tool ovdrive
	OVTRACE_BIN=$(CURDIR)/build/default/tools/ovtrace/ovtrace node --test --test-concurrency=1 \
	  tests/web/decimate.test.mjs tests/web/util.test.mjs tests/web/session.test.mjs tests/web/loop.test.mjs

bench:
	@scripts/install-deps.sh bench
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS) --target ovtrace_bench ovtrace_collection_bench
	./build/bench/bench/ovtrace_bench
	./build/bench/bench/ovtrace_collection_bench

# qemu-user runs the ARM instructions at its own pace: compare these figures with each other (the
# product against its reference, one commit against another), never with real time.
bench-armhf:
	@scripts/install-deps.sh armhf-bench
	@cmake --preset armhf-bench >/dev/null
	@cmake --build --preset armhf-bench -j $(JOBS) --target ovtrace_bench
	qemu-arm ./build/armhf-bench/bench/ovtrace_bench $(ARMHF_BENCH_ARGS)

# Each fuzz target runs FUZZ_SECONDS on its seeds (fuzz/corpus/<target>, read only) and the inputs
# it found before (build/fuzz/corpus/<target>, where new ones go). A crash, a sanitizer report,
# a leak or a hang fails the target; its input lands in build/fuzz/artifacts/.
fuzz:
	@scripts/install-deps.sh fuzz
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

# Only the lines changed against $(CHANGED_SINCE) and new files: the tree is not reformatted as a
# whole. Prints what clang-format would change and fails when that is anything.
format-check:
	@command -v clang-format-diff >/dev/null || { echo "format-check: needs clang-format (apt-get install clang-format)" >&2; exit 1; }
	@mkdir -p build
	@if [ "$(CHANGED_SINCE)" = all ]; then \
	  for f in $$(git ls-files -- '*.cpp' '*.h' '*.c'); do \
	    clang-format "$$f" | diff -u --label "a/$$f" --label "b/$$f" "$$f" - ; \
	  done >build/format-check.diff; \
	else \
	  git diff -U0 --no-color $(CHANGED_SINCE) -- '*.cpp' '*.h' '*.c' | clang-format-diff -p1 >build/format-check.diff; \
	fi
	@for f in $$(git ls-files --others --exclude-standard -- '*.cpp' '*.h' '*.c'); do \
	  clang-format "$$f" | diff -u --label "a/$$f" --label "b/$$f" "$$f" - >>build/format-check.diff; \
	done; true
	@if [ -s build/format-check.diff ]; then \
	  cat build/format-check.diff; echo "format-check: the lines above differ from .clang-format" >&2; exit 1; \
	fi
	@echo "format-check: the changed lines are formatted"

# clang-tidy with the compile commands of the clang preset on the sources of that build changed
# against $(CHANGED_SINCE); the headers of the tree that they include are checked with them.
tidy:
	@command -v clang-tidy >/dev/null || { echo "tidy: needs clang-tidy (apt-get install clang-tidy)" >&2; exit 1; }
	@scripts/install-deps.sh test fuzz
	@cmake --preset clang >/dev/null
	@files=; \
	for f in $$( { if [ "$(CHANGED_SINCE)" = all ]; then git ls-files -- '*.cpp' '*.c'; \
	               else git diff --name-only --diff-filter=d $(CHANGED_SINCE) -- '*.cpp' '*.c'; fi; \
	              git ls-files --others --exclude-standard -- '*.cpp' '*.c'; } | sort -u); do \
	  grep -qF "\"file\": \"$(CURDIR)/$$f\"" build/clang/compile_commands.json && files="$$files $$f"; \
	done; \
	if [ -z "$$files" ]; then echo "tidy: no changed sources"; exit 0; fi; \
	echo "tidy:$$files"; \
	printf '%s\n' $$files | xargs -P $(JOBS) -n 1 clang-tidy -p build/clang --quiet 2>/dev/null && echo "tidy: no findings"

clean:
	rm -rf build
