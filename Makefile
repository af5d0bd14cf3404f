# Thin wrapper over CMake presets.
.PHONY: deps build check demo release clean

deps:
	scripts/install-deps.sh

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

check: build
	ctest --preset test

release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release

# The demo needs only the server, not the tests.
demo: deps
	cmake --preset release >/dev/null
	cmake --build --preset release --target vesk-web
	/usr/bin/python3 tests/e2e/demo.py

clean:
	rm -rf build
