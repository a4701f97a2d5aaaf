# Thin wrapper so a newcomer needs two commands: `make run ARGS="..."` and `make test`.
# JOBS sets how many compiler jobs run at once (default: every core).
JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test
ROOT := $(CURDIR)

.PHONY: run test build bootstrap bootstrap-test bench clean

# Building and running need fewer packages than the tests do.
bootstrap:
	@scripts/bootstrap

bootstrap-test:
	@scripts/bootstrap --test

$(RUN_DIR)/build.ninja: | bootstrap
	cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBRENWICK_STATIC_DEPS=ON

build: bootstrap $(RUN_DIR)/build.ninja
	cmake --build $(RUN_DIR) --target brenwick -j $(JOBS)

# Runs in the folder make was called from, so the current folder is the workspace.
run: build
	@cd "$${INIT_CWD:-$(CURDIR)}" && "$(ROOT)/$(RUN_DIR)/brenwick" $(ARGS)

$(TEST_DIR)/build.ninja: | bootstrap-test
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENWICK_SANITIZE=ON -DBUILD_TESTING=ON

test: bootstrap-test $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: bootstrap-test
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBRENWICK_BENCH=ON -DBRENWICK_STATIC_DEPS=ON
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build
