# Quick start: `make serve` runs the system, `make test` runs every test. Each installs the
# Debian packages it needs first.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all build test test-asan fuzz deps clean format serve bench install deb

all: build

deps:
	scripts/deps.sh build test package

build:
	scripts/deps.sh build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Installs the tools, the runners with the plug-in, the web server configurations, the systemd
# units and the manual pages below $(PREFIX) (default /usr/local), inside $(DESTDIR) when set.
# The layout: docs/install.md.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian package qevdrk_<version>_<arch>.deb in the checkout (build-deb/; see
# docs/install.md): apt install ./qevdrk_*.deb
deb:
	CMAKE_FLAGS="$(CMAKE_FLAGS)" scripts/deb.sh

# Runs the system: lighttpd on 127.0.0.1:$(PORT) (default 8080) with the panel root $(ROOT)
# (default panel/), in the foreground; with MODE=fast, the fast mode behind nginx instead.
# See docs/running.md.
serve:
	BUILD="$(BUILD)" CMAKE_FLAGS="$(CMAKE_FLAGS)" PORT="$(PORT)" ROOT="$(ROOT)" MODE="$(MODE)" scripts/serve.sh

# The benchmark suite (a few minutes; not part of the tests): builds Release in build-bench,
# runs the benchmarks against their baselines, writes docs/benchmarks.md and docs/benchmarks.png.
bench:
	scripts/bench.sh

# The same tests, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEVDRK_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Every libFuzzer target for FUZZ_SECONDS each, with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer; fails on any finding (see fuzz/run.sh).
fuzz:
	scripts/deps.sh build fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQEVDRK_FUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-deb
