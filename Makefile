# Thin wrapper over CMake presets.
.PHONY: deps deps-build build check demo release clean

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

clean:
	rm -rf build
