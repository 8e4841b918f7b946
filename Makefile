# Everyday commands.  PYTHON2=/path/to/python2.7 overrides the interpreter search.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
ifneq ($(PYTHON2),)
CMAKE_ARGS += -DPYTHON2=$(PYTHON2)
endif

.PHONY: all build test clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
