# Everyday commands.  The build finds 2.7 and every Python 3.8+ by itself;
# PYTHON2=/path/to/python2.7 names the 2.7, PYTHONS='/path/a;/path/b' names
# every interpreter instead of the search.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
ifneq ($(PYTHON2),)
CMAKE_ARGS += -DPYTHON2=$(PYTHON2)
endif
ifneq ($(PYTHONS),)
CMAKE_ARGS += "-DPYTHONS=$(PYTHONS)"
endif

.PHONY: all build test demo demo-build sanitize fuzz bench clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Ends with the list of interpreters tested and those not found.
test: build
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; cat pythons.txt; exit $$status; }

# The main job on the committed sample: index it, then look one word up.  It
# runs under the newest Python 3 the build found; PYTHON=/path/to/python runs
# it under another interpreter the build found (2.7, say).  The build's own
# output goes to a log, so what is left on the screen is the indexer's summary
# and the labelled answer.
CACHED = $(shell sed -n 's/^$(1):INTERNAL=//p' $(BUILD)/CMakeCache.txt)
DEMO_PYTHON = $(if $(PYTHON),$(PYTHON),$(call CACHED,PYTHON3_EXECUTABLE))
DEMO_VERSION = $(shell $(DEMO_PYTHON) -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')
DEMO_MODULES = $(if $(PYTHON),$(BUILD)/lib/$(DEMO_VERSION),$(call CACHED,PYTHON3_MODULE_DIR))
DEMO_IMAGE = $(BUILD)/sample.pravik
DEMO_WORD = meeting
DEMO_LOG = $(BUILD)/demo-build.log

demo-build:
	@mkdir -p $(BUILD)
	@echo "building the modules (output in $(DEMO_LOG))"
	@$(MAKE) --no-print-directory build >$(DEMO_LOG) 2>&1 || { tail -n 30 $(DEMO_LOG); exit 1; }

# The DEMO_ variables read the build, so they are expanded only after demo-build.
demo: demo-build
	@test -n "$(DEMO_PYTHON)" || { echo "demo: the build found no Python 3; name one: make demo PYTHON=/path/to/python"; exit 1; }
	@test -d "$(DEMO_MODULES)" || { echo "demo: no modules built for $(DEMO_PYTHON) (the build's interpreters are in $(BUILD)/pythons.txt; make PYTHONS=... names others)"; exit 1; }
	@echo "indexing examples/sample.mbox into $(DEMO_IMAGE) with Python $(DEMO_VERSION) ($(DEMO_PYTHON))"
	@PYTHONPATH=$(DEMO_MODULES) $(DEMO_PYTHON) examples/index_mailbox.py examples/sample.mbox $(DEMO_IMAGE)
	@echo 'messages whose headers hold "$(DEMO_WORD)" (numbered from 1 in mailbox order):'
	@PYTHONPATH=$(DEMO_MODULES) $(DEMO_PYTHON) examples/index_mailbox.py --find $(DEMO_WORD) $(DEMO_IMAGE)

# ASan+UBSan build of everything, whole suite.  The interpreters are not
# built with the sanitizers, so every test but the GoogleTest binaries runs
# with the runtimes preloaded and no leak check; the binaries keep theirs.
SANITIZE_BUILD ?= build-asan
SANITIZE_RUNTIMES = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
SANITIZE_ENV = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=halt_on_error=1:detect_stack_use_after_return=1

sanitize:
	cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV):detect_leaks=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^cpp[.]'
	cd $(SANITIZE_BUILD) && $(SANITIZE_ENV):detect_leaks=0 LD_PRELOAD="$(SANITIZE_RUNTIMES)" \
	  ctest --output-on-failure -j $(JOBS) -E '^cpp[.]'

# libFuzzer targets (clang), each run for FUZZ_SECONDS.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DFUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Release build of the modules and the C++ benchmarks, then one table of each
# operation next to its usual alternative.  Not a test: nothing here can fail CI.
BENCH_BUILD ?= build-bench

bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBENCHMARKS=ON $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target pravik quillet quillet_floor mailindex bench_cores
	bench/run.sh $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
