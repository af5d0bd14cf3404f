# Thin wrapper over CMake presets.
.PHONY: deps deps-build build check cross-check demo release bench clean

deps:
	scripts/install-deps.sh

deps-build:
	scripts/install-deps.sh build

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

check: build
	ctest --preset test

# The daemons and their unit tests for the device's 32-bit ARM, the tests run
# under qemu-user (scripts/cross-test.py).
cross-check: deps-build
	scripts/install-cross-deps.sh
	cmake --preset armhf >/dev/null
	cmake --build --preset armhf
	/usr/bin/python3 scripts/cross-test.py build/armhf

release: deps-build
	cmake --preset release >/dev/null
	cmake --build --preset release

# The demo needs only the server, not the tests.
demo: deps-build
	cmake --preset release >/dev/null
	cmake --build --preset release --target vesk-web
	/usr/bin/python3 tests/e2e/demo.py

# Side by side with nginx on this machine; not part of check.
bench: deps-build
	scripts/install-bench-deps.sh
	cmake --preset release >/dev/null
	cmake --build --preset release --target vesk-web -j4
	/usr/bin/python3 scripts/bench/bench.py

clean:
	rm -rf build
