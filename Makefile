# The two commands of the README: `make run` and `make test`.
JOBS ?= $(shell nproc)
# The tests wait on timers, processes and sockets about as much as they compute: two per core.
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
BUILD_TEST ?= build/test
BUILD_RELEASE ?= build/release
BUILD_TSAN ?= build/tsan
BUILD_BENCH ?= build/bench

# ccache (when installed) may reuse objects across clones of the repository and with the
# precompiled headers.
export CCACHE_SLOPPINESS = pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR = $(CURDIR)
export CCACHE_NOHASHDIR = true

.PHONY: run test test-suites test-ui test-tsan deps build-test build-tsan build-release build-bench clean

deps:
	./scripts/install-deps.sh

build-test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DHAND_SANITIZE=ON -DHAND_TESTS=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)

# The page's browser tests need no build: they run beside the suites, and print when both are done.
test: build-test
	@$(MAKE) --no-print-directory test-ui > $(BUILD_TEST)/test-ui.log 2>&1 & ui=$$!; \
	$(MAKE) --no-print-directory test-suites; suites=$$?; \
	wait $$ui; ui=$$?; cat $(BUILD_TEST)/test-ui.log; \
	[ $$suites -eq 0 ] && [ $$ui -eq 0 ]

test-suites:
	cd $(BUILD_TEST) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# The settings page in Debian's chromium (never a downloaded browser). Its packages are installed
# again when the lock file is newer than what npm last installed from it.
test-ui: deps
	cd ui/tests && { [ node_modules/.package-lock.json -nt package-lock.json ] || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund; } && node --test *.test.mjs

# The same suites under ThreadSanitizer, where the runtime's threads meet.
build-tsan: deps
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DHAND_TSAN=ON -DHAND_TESTS=ON
	cmake --build $(BUILD_TSAN) -j $(JOBS)

test-tsan: build-tsan
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/core/tests/tsan.supp" ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# Every benchmark, configured as the README says, in a build of its own: built, never run.
build-bench: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAND_TESTS=OFF -DHAND_BENCH=ON
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target benchmarks

build-release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DHAND_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Needs a graphical session; without one: xvfb-run -a dbus-run-session -- make run
run: build-release
	./$(BUILD_RELEASE)/app/tembrel-hand

clean:
	rm -rf build
