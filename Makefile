# make test: install what is missing, build every preset, run every test suite.
# make demo: build the Linux module and tools only (preset linux-demo) and run the main job on
# a simulated machine of the demo's own, a fresh folder that it removes at the end.
PRESETS := linux linux-asan linux-tsan windows-x64 windows-x86
BUILD_TARGETS := $(addprefix build-,$(PRESETS) linux-bench)

.PHONY: test demo dist bench bench-wine deps build $(BUILD_TARGETS) tsan fuzz clean format

deps:
	sh scripts/install-deps.sh

build: deps $(addprefix build-,$(PRESETS))

# A static pattern rule: make skips implicit rules for phony targets.
$(BUILD_TARGETS): build-%:
	cmake --preset $* >/dev/null
	cmake --build --preset $*

# Each build's module suite also runs once whole, in one process (label "whole"): natively
# for the Linux build, under Wine for each Windows build that runs here.
test: build
	ctest --preset linux
	ctest --preset linux-asan -LE whole
	ctest --preset linux-tsan -LE whole
	sh scripts/wine-session.sh build/windows-x64 ctest --preset windows-x64
	sh scripts/wine-session.sh build/windows-x86 ctest --preset windows-x86

tsan: deps build-linux-tsan
	ctest --preset linux-tsan

# The demo's build is quiet, its output in a log that is shown only when the build fails, so
# that the demo's own output is the page. DEMO_PRESET names another preset to
# build, DEMO_BUILD its folder.
DEMO_PRESET ?= linux-demo
DEMO_BUILD ?= build/$(DEMO_PRESET)
demo:
	@sh scripts/install-deps.sh demo
	@echo "demo: building the module and the tools (preset $(DEMO_PRESET), log $(DEMO_BUILD)/demo-build.log)"
	@mkdir -p $(DEMO_BUILD)
	@{ cmake --preset $(DEMO_PRESET) && cmake --build --preset $(DEMO_PRESET); } \
	  >$(DEMO_BUILD)/demo-build.log 2>&1 || { tail -n 30 $(DEMO_BUILD)/demo-build.log; \
	  echo "demo: the build failed; its whole log is $(DEMO_BUILD)/demo-build.log" >&2; exit 1; }
	@sh scripts/demo.sh $(DEMO_BUILD)

# make dist KEY_PROFILE=FILE: the shipping DLLs and Windows tools, built with a key profile.
dist: deps
	sh scripts/dist.sh "$(KEY_PROFILE)"

bench: deps build-linux-bench
	./build/linux-bench/bin/tarvimo-bench

bench-wine: deps build-windows-x64
	sh scripts/wine-session.sh build/windows-x64 \
	  /usr/lib/wine/wine64 build/windows-x64/bin/tarvimo-wine-round-trip.exe

# make fuzz [FUZZ_SECONDS=60] [FUZZ_RUNS=N] [FUZZ_TARGETS="message ..."] [FUZZ_MAX_LEN=N]:
# each fuzz target in turn under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz:
	sh scripts/install-deps.sh fuzz
	cmake --preset linux-fuzz >/dev/null
	cmake --build --preset linux-fuzz --target tarvimo-fuzz-targets
	sh scripts/fuzz.sh build/linux-fuzz

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build dist
