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

test: build
	ctest --preset linux
	ctest --preset linux-asan
	ctest --preset linux-tsan
	sh scripts/wine-session.sh build/windows-x64 ctest --preset windows-x64
	sh scripts/wine-session.sh build/windows-x86 ctest --preset windows-x86

tsan: deps build-linux-tsan
	ctest --preset linux-tsan

demo:
	sh scripts/install-deps.sh demo
	cmake --preset linux-demo >/dev/null
	cmake --build --preset linux-demo
	sh scripts/demo.sh build/linux-demo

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
