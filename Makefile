# The project's entry points. Each target installs what it needs, configures, builds and runs.
#   make test   every default-label test, built with AddressSanitizer and UBSan
#   make run    the node, release build: without ARGS it mines on localnet to the development
#               treasury (RUN_DEFAULT_ARGS); ARGS="--network devnet ..." replaces those options
#   make bench  every benchmark, release build
#   make fuzz   the store's decoder fuzz harnesses and the node's HTTP input readers under
#               libFuzzer (clang++-16, build/fuzz and build/fuzz-node), FUZZ_SECONDS each
#               (default 60); `make test-slow` runs the same as the tests vost_fuzz, kzr_node_fuzz
#   make test-slow  every `slow` test of the sanitizer build, then the Valgrind checks (label
#               `valgrind`, which cannot run beside the sanitizers) from the release build

BUILD_TEST    := build/test
BUILD_RELEASE := build/release
CTEST_ARGS    ?=
FUZZ_SECONDS  ?= 60
# The localnet development-treasury address (the genesis outputs' lock), so that a fresh checkout
# mines at once; a test compares it with the genesis block.
RUN_DEFAULT_ARGS := --mine-to lkzr1qqq54tz889dqd6gfgh7wvhul7826efnr90m46m4jesedmewalje9njq5wr3kd
ARGS          ?= $(RUN_DEFAULT_ARGS)

.PHONY: test run bench deps test-slow release clean fuzz

deps:
	@scripts/install-deps

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZR_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
	cmake --build $(BUILD_TEST)
	ctest --test-dir $(BUILD_TEST) --output-on-failure -LE slow -j $$(nproc) $(CTEST_ARGS)

test-slow: deps release
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKZR_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" >/dev/null
	cmake --build $(BUILD_TEST)
	ctest --test-dir $(BUILD_TEST) --output-on-failure -L slow $(CTEST_ARGS)
	ctest --test-dir $(BUILD_RELEASE) --output-on-failure -L valgrind $(CTEST_ARGS)

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_RELEASE)

run: release
	exec $(BUILD_RELEASE)/kzr-node/kzr_node $(ARGS)

bench: release
	@status=0; while read -r bin; do \
	  [ -n "$$bin" ] || continue; echo "== $$bin"; "$$bin" || status=1; \
	done < $(BUILD_RELEASE)/benchmarks.txt; exit $$status

fuzz: deps
	vost/fuzz/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)
	kzr-node/fuzz/run-fuzz.sh build/fuzz-node $(FUZZ_SECONDS)

clean:
	rm -rf build
