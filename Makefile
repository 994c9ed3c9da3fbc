# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build Release, start the server (ARGS="...")
#   make test   install what is missing, build with ASan/UBSan, run every test
#   make package  the .deb (program, manual page, systemd user unit, desktop entry, README)
ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

# The fuzz targets of tests/fuzz: FUZZ_SECONDS of new inputs each (make fuzz).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(patsubst tests/fuzz/%_fuzz.cpp,%,$(wildcard tests/fuzz/*_fuzz.cpp))
# The soak's length in minutes (make soak).
SOAK_MINUTES ?= 3

.PHONY: deps build run test bench package clean check-macos format fuzz-build fuzz soak

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOINTWELL_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/pointwell-server $(ARGS)

# The sanitizer build runs every test; the Release server (the one `make run`
# builds) runs the one test the sanitizer runtime cannot take part in: the
# server out of descriptors; the fuzz build's targets each run over their
# corpus and 30 seconds of new inputs (ctest's fuzz.* tests).
test: deps fuzz-build
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOINTWELL_TESTS=OFF
	cmake --build build -j $(JOBS) --target pointwell-server
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPOINTWELL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DPOINTWELL_RELEASE_BINARY=$(CURDIR)/build/pointwell-server -DPOINTWELL_FUZZ_BINARIES=$(CURDIR)/build-fuzz
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

# The fuzz targets (clang-16, libFuzzer, ASan and UBSan) in build-fuzz.
fuzz-build: deps
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 -DPOINTWELL_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)

# Runs each fuzz target (FUZZ_TARGETS=... for some) over its corpus and then
# for FUZZ_SECONDS on new inputs; findings are kept in build-fuzz/fuzz-artifacts.
fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz $$t: $(FUZZ_SECONDS) s"; \
	  dict=tests/fuzz/$$t.dict; [ -f $$dict ] || dict=; \
	  POINTWELL_FUZZ_ARTIFACTS=$(CURDIR)/build-fuzz/fuzz-artifacts \
	    scripts/netns-run scripts/fuzz-run build-fuzz/$${t}_fuzz tests/fuzz/corpus/$$t $(FUZZ_SECONDS) $$dict; \
	done

# 50 phones against the sanitizer server under Xvfb for SOAK_MINUTES (ctest
# runs the 3-minute one as e2e.test_soak).
soak: deps
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPOINTWELL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
	cmake --build build-test -j $(JOBS) --target pointwell-server
	cd tests/e2e && POINTWELL_BINARY=$(CURDIR)/build-test/pointwell-server POINTWELL_SOAK_MINUTES=$(SOAK_MINUTES) \
	  PYTHONDONTWRITEBYTECODE=1 ../../scripts/netns-run /usr/bin/python3 -m unittest -v test_soak

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOINTWELL_TESTS=OFF -DPOINTWELL_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	scripts/netns-run ./build-bench/pointwell_bench $(BENCH_ARGS)

# Compiles the macOS build against a macOS SDK folder (SDK=...; on a Mac the
# installed SDK); with LINK=1 also links the server and the unit tests
# against the SDK's stubs, the usr/lib ones from SDK_LIBS=... .
check-macos:
	bash scripts/check-macos $(if $(LINK),--link "$(SDK_LIBS)") $(SDK)

# The Debian package, build/pointwell-server_<version>_<arch>.deb, from a
# Release build.
package: build
	cd build && cpack

# Formats every C++ and Objective-C++ file with .clang-format (Debian's
# clang-format).
format:
	git ls-files 'src/*.h' 'src/*.cpp' 'src/*.mm' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' | xargs clang-format -i --style=file

clean:
	rm -rf build build-test build-bench build-fuzz
