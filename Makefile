# Thin wrapper over CMake presets.
.PHONY: deps deps-build build check cross-check demo demo-agent release bench clean

PORT ?= 58080

deps:
	scripts/install-deps.sh

deps-build:
	scripts/install-deps.sh build

build: deps
	cmake --preset test >/dev/null
	cmake --build --preset test

check:
	$(call need_root,make check,the end-to-end tests run the real binaries in mount namespaces)
	$(MAKE) --no-print-directory build
	$(call demo_build,cmake --preset demo >/dev/null && \
		cmake --build --preset demo --target vesk-web zundrel-plovex-agent \
		vesk-web-tests agent-tests)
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

# The demos and the tests run in namespaces of their own: a user who is not
# root is told so before anything is installed or built.
need_root = @[ "$$(id -u)" -eq 0 ] || { echo "$(1) needs root ($(2)): run it as root or with sudo" >&2; exit 1; }

# make demo and make demo-agent build in build/demo, one at a time: two
# builds there at once corrupt ninja's logs, and the next one redoes most of
# its steps. A second one says why it waits; the lock goes with the processes
# that hold it, however they end. (flock's -E 75 tells a lock held elsewhere
# from a build that failed.)
demo_busy = another make demo or make demo-agent is building build/demo in this tree; waiting until it ends
demo_build = @mkdir -p build && \
	{ flock -n -E 75 build/demo.lock sh -c '$(1)' || { [ $$? -eq 75 ] && \
	echo '$(demo_busy)' >&2 && flock build/demo.lock sh -c '$(1)'; }; }

# The demo needs only the server, and a build that is quick to make: no
# link-time optimisation, no sanitizers. The port and the log's file are
# checked before the build so that a problem is reported at once, not after
# it. The demo replaces the shell that starts it: make's child must be the
# demo itself, which stops cleanly on a SIGTERM or a hang-up while make waits
# for it (a shell in between would die at once, and make lose track of it).
keep_log = $(if $(KEEP_LOG),--keep-log '$(KEEP_LOG)')
demo:
	$(call need_root,make demo,a mount namespace for the simulated gateway)
	scripts/install-deps.sh build
	@/usr/bin/python3 tests/e2e/demo.py --port '$(PORT)' $(keep_log) --check-port
	$(call demo_build,cmake --preset demo >/dev/null && cmake --build --preset demo)
	exec env VESK_WEB_BIN=$(CURDIR)/build/demo/vesk-web/vesk-web /usr/bin/python3 tests/e2e/demo.py --port '$(PORT)' $(keep_log)

# The agent against a local broker and the tests' fake cloud, in namespaces
# of its own: it shows what the agent sends and one remote command, then stops.
demo-agent:
	$(call need_root,make demo-agent,namespaces and port 443 of its own loopback)
	scripts/install-deps.sh
	$(call demo_build,cmake --preset demo >/dev/null && \
		cmake --build --preset demo --target zundrel-plovex-agent)
	AGENT_BIN=$(CURDIR)/build/demo/agent/zundrel-plovex-agent /usr/bin/python3 tests/e2e/demo_agent.py

# Side by side with nginx on this machine; not part of check.
bench:
	$(call need_root,make bench,the server runs against a simulated gateway in a mount namespace)
	$(MAKE) --no-print-directory deps-build
	scripts/install-bench-deps.sh
	cmake --preset release >/dev/null
	cmake --build --preset release --target vesk-web
	/usr/bin/python3 scripts/bench/bench.py

clean:
	rm -rf build
