# make test: install what is missing, build every preset, run every test suite.
# make demo: build the Linux module and tools and run the main job on the simulated machine.
PRESETS := linux linux-asan windows-x64 windows-x86
export TARVIMO_MACHINE ?= /tmp/tarvimo-demo

.PHONY: test demo bench bench-wine deps build $(addprefix build-,$(PRESETS)) tsan clean format

deps:
	sh scripts/install-deps.sh

build: deps $(addprefix build-,$(PRESETS))

build-%:
	cmake --preset $* >/dev/null
	cmake --build --preset $*

test: build
	ctest --preset linux
	ctest --preset linux-asan
	sh scripts/run-wine-tests.sh build/windows-x64
	ctest --preset windows-x86

tsan: deps build-linux-tsan
	ctest --preset linux-tsan

demo: deps build-linux
	sh scripts/demo.sh build/linux

bench: deps build-linux-bench
	./build/linux-bench/bin/tarvimo-bench

bench-wine: deps build-windows-x64
	sh scripts/run-wine-bench.sh build/windows-x64

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
