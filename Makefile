# Two commands set everything up on a fresh Debian 12 machine:
#   make run    install what is missing, build Release, start the server (ARGS="...")
#   make test   install what is missing, build with ASan/UBSan, run every test
#   make package  the .deb (program, manual page, systemd user unit, desktop entry, README)
ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: deps build run test bench package clean check-macos format

deps:
	@bash scripts/install-deps

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOINTWELL_TESTS=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/pointwell-server $(ARGS)

# The sanitizer build runs every test; the Release server (the one `make run`
# builds) runs the one test the sanitizer runtime cannot take part in: the
# server out of descriptors.
test: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOINTWELL_TESTS=OFF
	cmake --build build -j $(JOBS) --target pointwell-server
	cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPOINTWELL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DPOINTWELL_RELEASE_BINARY=$(CURDIR)/build/pointwell-server
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)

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
	rm -rf build build-test build-bench
