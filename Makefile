# The two entry points of a fresh Debian 12 machine:
#   make test  - install what is missing, build with sanitizers (benchmarks too, so they keep
#                compiling), run every test
#   make run   - install what is missing, build, start the gateway with the example policy
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RUN_DIR ?= build/release
POLICY ?= examples/policy.yaml

.PHONY: test run bootstrap build-test configure-release build-run bench fuzz clean

bootstrap:
	@scripts/bootstrap

build-test: bootstrap
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVL_SANITIZE=ON -DVL_BUILD_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

configure-release: bootstrap
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF

build-run: configure-release
	cmake --build $(RUN_DIR) -j $(JOBS) --target vl-gateway

run: build-run
	$(RUN_DIR)/bin/vl-gateway --policy $(POLICY)

bench: configure-release
	cmake --build $(RUN_DIR) -j $(JOBS)
	@for b in $(RUN_DIR)/bench/*/vl_bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz:
	@scripts/bootstrap --fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_BUILD_FUZZ=ON -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF
	cmake --build build/fuzz -j $(JOBS)

clean:
	rm -rf build
