# Thin wrapper over CMake presets.
.PHONY: deps deps-build build check demo release bench clean

deps:
	scripts/install-deps.sh

deps-build:
	scripts/install-deps.sh build

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

check: build
	ctest --preset test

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
