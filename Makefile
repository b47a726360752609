# The two set-up commands: `make run` and `make test`. Both install what they need first.
JOBS ?= $(shell scripts/build-jobs)
RELEASE := build/release
TEST := build/test
TSAN := build/tsan
CLANG := build/clang
FUZZ_SECONDS ?= 300
DATA_DIR ?= ./data
CMAKE := cmake -G Ninja -Wno-dev

.PHONY: run test bench deps web release test-build tsan-build format clean clang-configure \
  fuzz-build clang-check fuzz soak

deps:
	@scripts/install-deps

# The front-end: npm ci from the committed lock file when it changed, a build when a source
# changed; the C++ build embeds web/dist.
WEB_SOURCES := $(shell find web/src web/index.html web/vite.config.ts web/tsconfig.json -type f 2>/dev/null)
web/node_modules/.installed: web/package.json web/package-lock.json
	cd web && npm ci --no-audit --no-fund
	@touch $@
web/dist/index.html: web/node_modules/.installed $(WEB_SOURCES)
	cd web && npm run build
	@touch $@
web: web/dist/index.html

release: deps web
	$(CMAKE) -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DTESSERY_TESTS=OFF -DTESSERY_BENCH=ON
	cmake --build $(RELEASE) -j $(JOBS)

run: release
	$(RELEASE)/src/tessery --data-dir $(DATA_DIR)

test-build: deps web
	$(CMAKE) -S . -B $(TEST) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTESSERY_SANITIZE=address,undefined -DTESSERY_BENCH=ON
	cmake --build $(TEST) -j $(JOBS)

tsan-build: deps
	$(CMAKE) -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTESSERY_SANITIZE=thread -DTESSERY_ONLY_UTILS=ON
	cmake --build $(TSAN) -j $(JOBS)

# The clang-19 tree: a second compiler (warnings are errors) and the libFuzzer targets, all under
# AddressSanitizer and UndefinedBehaviorSanitizer. `fuzz-build` builds only the fuzz targets and
# what they link; `clang-check` builds the whole project.
clang-configure: deps web
	$(CMAKE) -S . -B $(CLANG) -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DTESSERY_SANITIZE=fuzzer-no-link,address,undefined -DTESSERY_FUZZ=ON -DTESSERY_BENCH=ON \
	  -DTESSERY_WERROR=ON

fuzz-build: clang-configure
	cmake --build $(CLANG) -j $(JOBS) --target fuzz_targets

clang-check: clang-configure
	cmake --build $(CLANG) -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS, growing its corpus in build/clang/fuzz/corpus/.
fuzz: fuzz-build
	scripts/run-fuzz $(CLANG)/fuzz $(FUZZ_SECONDS)

# Every test of the sanitizer build, then the runtime primitives again under ThreadSanitizer, then
# every fuzz target once over its committed corpus. Tests and benchmarks run in a network namespace
# with no route off this machine (scripts/in-netns); only the builds before them use the network.
NETNS := $(CURDIR)/scripts/in-netns
test: test-build tsan-build fuzz-build
	cd $(TEST) && $(NETNS) ctest --output-on-failure -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS=halt_on_error=1 $(NETNS) ctest --output-on-failure -j $(JOBS)
	cd $(CLANG) && $(NETNS) ctest --output-on-failure -j $(JOBS) -L fuzz

bench: release
	$(NETNS) scripts/run-benchmarks $(RELEASE)

# Thirty minutes of MJPEG viewers and event sockets coming and going: memory and descriptors.
soak: release
	$(NETNS) /usr/bin/python3 bench/load_soak_bench.py $(RELEASE)/src/tessery \
	  $(RELEASE)/tests/fakes/libfake_camera.so soak

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
