# The two commands of the README:
#   make run    set up, build, start the server on 127.0.0.1:8080
#   make test   set up, build, run every test
# Neither needs root privileges nor touches /var.

JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
TOP := $(CURDIR)

.PHONY: all deps build test test-asan run bench fuzz package package-test clean

all: build

# Every package any command below needs; each command installs only its own.
deps:
	@scripts/install-deps

# Each build configures its folder on every call, so CMAKE_FLAGS always takes
# effect (a flag given once stays in the folder's cache until changed).
build:
	@scripts/install-deps run test
	cmake -S . -B build/test -DKEYWARDEN_TARGET_DIR=$(TOP)/build/test/target $(CMAKE_FLAGS)
	cmake --build build/test -j $(JOBS)

test: build
	cd build/test && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	@scripts/install-deps run test
	cmake -S . -B build/asan -DKEYWARDEN_TARGET_DIR=$(TOP)/build/asan/target \
	  -DKEYWARDEN_SANITIZE=ON -DKEYWARDEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS)

# SERVE_FLAGS: options for `keywarden serve`, e.g.
#   make run SERVE_FLAGS='--listen 127.0.0.1:9090 --workers 4'
# A new admin key that init prints is shown framed after the build output,
# and serve shows it once more in its example curl line.
run:
	@scripts/install-deps run
	cmake -S . -B build/run -DKEYWARDEN_TARGET_DIR=$(TOP)/var -DKEYWARDEN_TESTS=OFF \
	  -DKEYWARDEN_BENCHMARKS=OFF -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build/run -j $(JOBS)
	@out=$$(build/run/bin/keywarden init) || { printf '%s\n' "$$out"; exit 1; }; \
	  key=$$(printf '%s\n' "$$out" | grep -Ex '[0-9a-f]{64}'); \
	  printf '%s\n' "$$out" | grep -Evx '[0-9a-f]{64}|.*shown only now.*'; \
	  if [ -n "$$key" ]; then \
	    rule='+--------------------------------------------------------------------+'; \
	    printf '\n%s\n' "$$rule"; \
	    printf '| %-66s |\n' 'NEW ADMIN KEY - shown only now, keep it safe:' '' "$$key" '' \
	      'Lost it? build/run/bin/keywarden init --reset-admin-key'; \
	    printf '%s\n\n' "$$rule"; \
	  fi; \
	  KEYWARDEN_NEW_ADMIN_KEY=$$key exec build/run/bin/keywarden serve $(SERVE_FLAGS)

# The Debian package build/package/keywarden_VERSION_ARCH.deb, from
# `cmake --install` of a build that never looks into a build or source
# tree; lintian must find no error in it.
package:
	@scripts/install-deps run package
	scripts/make-package $(JOBS)

# Builds the package, then installs, runs and purges it in a throwaway copy
# of this machine's root (needs root; nothing on the machine changes).
package-test:
	@scripts/install-deps run package
	scripts/package-test $(JOBS)

# Benchmarks (Release build; results printed, never asserted).
bench:
	@scripts/install-deps run bench
	cmake -S . -B build/bench -DKEYWARDEN_TARGET_DIR=$(TOP)/build/bench/target \
	  -DKEYWARDEN_TESTS=OFF -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build/bench -j $(JOBS)
	cd build/bench && for b in bin/bench_*; do "$$b"; done

# libFuzzer runs (clang-14, ASan+UBSan): each target for FUZZ_SECONDS on its
# seed corpus; what the fuzzer learns is kept in build/fuzz/corpus/, never in
# the repository's seeds.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := request settings log_query
fuzz:
	@scripts/install-deps run fuzz
	cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DKEYWARDEN_FUZZ=ON -DKEYWARDEN_TESTS=OFF -DKEYWARDEN_BENCHMARKS=OFF \
	  -DKEYWARDEN_TARGET_DIR=$(TOP)/build/fuzz/target $(CMAKE_FLAGS)
	cmake --build build/fuzz -j $(JOBS)
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  TZ=UTC build/fuzz/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/ $$dict build/fuzz/corpus/$$t fuzz/corpus/$$t; \
	done

clean:
	rm -rf build
