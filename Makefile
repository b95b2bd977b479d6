# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
# `make fuzz` runs the parser's fuzz target for this many seconds.
FUZZ_SECONDS ?= 600
FUZZ_CORPUS  ?= $(BUILD)-fuzz/corpus
COMMA := ,

.PHONY: all deps configure build test run bench fuzz tsan asan clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The host in the foreground, with the mock runtime, on a socket and data
# directory under .run/. The development key is made here, never by the host.
RUN_DIR := $(CURDIR)/.run
run: build
	@mkdir -p $(RUN_DIR)/data && chmod 700 $(RUN_DIR)
	@[ -s $(RUN_DIR)/data/master.key ] || (umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > $(RUN_DIR)/data/master.key)
	@echo "mirkel-agent-host listening on $(RUN_DIR)/host.sock (Ctrl-C stops it)"
	@exec $(BUILD)/agent-host/mirkel-agent-host --socket $(RUN_DIR)/host.sock --data-dir $(RUN_DIR)/data --force-mock

bench: deps
	@cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRKEL_BUILD_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS) --target zark_bench store_bench journal_bench ipc_bench session_end_bench local_model_bench \
		runtime_child_bench start_bench cut_journal_bench
	@$(BUILD)-bench/bench/zark_bench
	@$(BUILD)-bench/bench/store_bench
	@$(BUILD)-bench/bench/journal_bench
	@$(BUILD)-bench/bench/ipc_bench
	@$(BUILD)-bench/bench/session_end_bench
	@$(BUILD)-bench/bench/local_model_bench
	@$(BUILD)-bench/bench/runtime_child_bench
	@$(BUILD)-bench/bench/start_bench
	@$(BUILD)-bench/bench/cut_journal_bench

# Never part of CI. Builds with clang and libFuzzer under ASan and UBSan in a
# build folder of its own, seeds the corpus (kept there, out of git) with the
# catalogue samples, then fuzzes the message parser.
fuzz: deps
	@scripts/install-deps clang libclang-rt-dev
	@cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DMIRKEL_BUILD_FUZZ=ON >/dev/null
	@cmake --build $(BUILD)-fuzz -j $(JOBS) --target zark_parse_fuzz zark_fuzz_seeds
	@mkdir -p $(FUZZ_CORPUS)
	@$(BUILD)-fuzz/zark/fuzz/zark_fuzz_seeds $(FUZZ_CORPUS)
	@$(BUILD)-fuzz/zark/fuzz/zark_parse_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
		-artifact_prefix=$(BUILD)-fuzz/ $(FUZZ_CORPUS)

# Never part of CI. The whole suite under ThreadSanitizer, and under
# AddressSanitizer with UndefinedBehaviorSanitizer, each in a build folder of
# its own. Every process of the run (the test binaries, the hosts and runtimes
# they start, those that run as another user too) writes its reports under
# reports/, which is open to all like /tmp; any report fails the target.
# Each process opens its report file as it starts, so that a report still
# has somewhere to go when the process has no descriptor left; the files of
# processes that had nothing to report stay empty and are disregarded.
# SANITIZED_TESTS narrows the run to the tests whose names match it.
# `make asan SANITIZER_CONTROL=1` adds a test that starts a peer which
# performs undefined behaviour on purpose, as the suite starts its processes:
# the target must then fail with that peer's reports.
SANITIZED_TESTS ?=
# A sanitized process costs several times the CPU of a plain one, and the
# suite's time limits are the plain ones in places: its tests run half as
# many at once as the build's jobs.
SANITIZED_JOBS ?= $(shell echo $$(( ($(JOBS) + 1) / 2 )))
define sanitized_suite
	@cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRKEL_SANITIZE=$(2) $(3) >/dev/null
	@cmake --build $(1) -j $(JOBS)
	@rm -rf $(1)/reports && mkdir -p $(1)/reports && chmod 1777 $(1)/reports
	@status=0; (cd $(1) && ctest --output-on-failure -j $(SANITIZED_JOBS) $(if $(SANITIZED_TESTS),-R '$(SANITIZED_TESTS)')) || status=$$?; \
	find $(1)/reports -type f -empty -delete; \
	if ls $(1)/reports/* >/dev/null 2>&1; then cat $(1)/reports/*; echo "sanitizer reports: $(1)/reports"; exit 1; fi; \
	exit $$status
endef

tsan: deps
	$(call sanitized_suite,$(BUILD)-tsan,thread)

asan: deps
	$(call sanitized_suite,$(BUILD)-asan,address$(COMMA)undefined,-DMIRKEL_SANITIZER_CONTROL=$(if $(SANITIZER_CONTROL),ON,OFF))

clean:
	@rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-tsan $(BUILD)-asan
