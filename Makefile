# Thin wrapper so a newcomer needs two commands: `make run ARGS="..."` and `make test`.
# JOBS sets how many compiler jobs run at once (default: every core).
JOBS ?= $(shell nproc)
RUN_DIR := build/release
TEST_DIR := build/test
ROOT := $(CURDIR)

# The folder make was called from is the workspace of `make run`. With
# `make -C <checkout>`, make has entered the checkout before it reads this
# file, so CURDIR is the checkout and only PWD, as the caller's shell set it
# and make imported it at start, still names that folder. Without -C the
# current folder is the caller's, and a PWD left stale by whatever started
# make is not trusted. Whether -C was given is read from make's own
# arguments; where they cannot be read, PWD is taken.
MAKE_ENTERED_A_FOLDER := $(shell f=/proc/$$PPID/cmdline; \
  if [ -r "$$f" ]; then tr '\0' '\n' < "$$f" | grep -qE '^(-[A-Za-z]*C|--directory)' && echo yes || echo no; \
  else echo unknown; fi)
# A folder name as one shell word, whatever it holds.
shell_word = '$(subst ','\'',$(1))'

ifeq ($(MAKE_ENTERED_A_FOLDER),no)
CALLER_DIR := $(CURDIR)
else
CALLER_DIR := $(or $(value PWD),$(CURDIR))
endif

.PHONY: run test build bootstrap bootstrap-test bench clean

# What building for `make run` prints (make's echo of each command, cmake's
# and ninja's lines) goes to standard error: standard output is the
# program's alone, so `make -s run ARGS="--json blast" > report.json` holds
# only the JSON.
SILENT := $(findstring s,$(firstword -$(MAKEFLAGS)))
to_stderr = @$(if $(SILENT),,echo $(call shell_word,$(1)) >&2; )$(1) >&2

# Building and running need fewer packages than the tests do.
bootstrap:
	@scripts/bootstrap >&2

bootstrap-test:
	@scripts/bootstrap --test

$(RUN_DIR)/build.ninja: | bootstrap
	$(call to_stderr,cmake -S . -B $(RUN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBRENWICK_STATIC_DEPS=ON)

build: bootstrap $(RUN_DIR)/build.ninja
	$(call to_stderr,cmake --build $(RUN_DIR) --target brenwick -j $(JOBS))

# Runs in the folder make was called from, so that folder is the workspace.
# ARGS is split into words by the shell: quote a sentence inside it
# (ARGS="'why does test_parse fail?'").
# make's own variables (MAKEFLAGS holds ` -- JOBS=2` after `make run JOBS=2`)
# are not handed on: the program runs as it would from the shell, and a
# `make test` it runs in the workspace gets no option the user never gave it.
run: build
	@cd $(call shell_word,$(CALLER_DIR)) && env -u MAKEFLAGS -u MFLAGS -u GNUMAKEFLAGS -u MAKELEVEL -u MAKEOVERRIDES \
	  $(call shell_word,$(ROOT)/$(RUN_DIR)/brenwick) $(ARGS)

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
