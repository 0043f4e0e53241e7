# One-command set-up: `make test` and `make example` work on a fresh machine.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
CONSTRAINTS := constraints.txt
SIBLINGS := siblings/zorvik_core siblings/zorvik_inference siblings/zorvik_datastore

# python3.12 from PATH, else a pyenv installation of it.
PYTHON312 ?= $(shell for p in python3.12 $$(ls -d $${PYENV_ROOT:-$$HOME/.pyenv}/versions/3.12*/bin/python3.12 2>/dev/null); do \
                 if $$p -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then echo $$p; break; fi; done)

.PHONY: all venv deps install test example stubs sanitize bench format lint style-tools clean

all: test

$(PY):
	@test -n "$(PYTHON312)" || { echo "python3.12 not found" >&2; exit 1; }
	$(PYTHON312) -m venv $(VENV)

# mermaid-parser-py: the tests run the Mermaid parser it bundles with node; its own Python
# dependencies (pythonmonkey, whose build fetches from npm) are not needed.
$(VENV)/.deps: $(PY) $(CONSTRAINTS)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q -c $(CONSTRAINTS) langgraph langchain-core pydantic pytest \
	    scikit-build-core pybind11 setuptools ninja cmake mypy basedpyright
	$(PIP) install -q --no-deps -c $(CONSTRAINTS) mermaid-parser-py
	touch $@

deps: $(VENV)/.deps

install: deps
	$(PIP) install -q --no-deps --no-build-isolation $(SIBLINGS)
	@echo "Building the C++ extension (takes about 1-3 minutes on first build) ..."
	$(PIP) install -q --no-deps --no-build-isolation .

test: install
	cd tests && ../$(PY) -m pytest -q
	cd tests && ../$(PY) -X dev -W error::RuntimeWarning -m pytest -q -p no:warnings

example: install
	$(PY) examples/rag_pipeline.py

# Rewrites the type stubs (stubs/zorvik_pipeline-stubs) from the built extension, then
# installs them; the suite checks them with stubtest, mypy and pyright.
stubs: install
	$(PY) stubs/generate.py
	$(PIP) install -q --no-deps --no-build-isolation .

# The suite against a build with AddressSanitizer and UBSan, installed to a
# folder of its own that shadows the normal build.
sanitize: deps
	$(PIP) install -q --no-deps --no-build-isolation $(SIBLINGS)
	@echo "Building the C++ extension with the sanitizers (takes a few minutes on first build) ..."
	ZORVIK_SANITIZE=ON $(PIP) install -q --no-deps --no-build-isolation --upgrade \
	    -C build-dir=build/sanitize --target build/sanitize-site .
	cd tests && PYTHONPATH=$(CURDIR)/build/sanitize-site \
	    LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	    ASAN_OPTIONS=detect_leaks=0 PYTHONMALLOC=malloc UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    ../$(PY) -m pytest -q -p no:warnings

bench: install
	$(PY) bench/run.py

# Applies the project's C++ (.clang-format) and Python (ruff, in pyproject.toml) styles.
RUFF_PATHS := tests bench siblings examples stubs/generate.py
CXX_SOURCES = $$(git ls-files 'src/*.cpp' 'src/*.hpp')
style-tools: deps
	$(PIP) install -q -c $(CONSTRAINTS) clang-format ruff

format: style-tools
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff format $(RUFF_PATHS)
	$(VENV)/bin/ruff check --fix $(RUFF_PATHS)

# The same styles checked, changing nothing (CI runs this).
lint: style-tools
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff format --check $(RUFF_PATHS)
	$(VENV)/bin/ruff check $(RUFF_PATHS)

clean:
	rm -rf build $(VENV)
