# Sourced by the scripts that run sanitized programs: clang's runtime names functions and lines in
# its stacks only through llvm-symbolizer, and finds none on its own where only another LLVM
# version's is installed (an unnamed stack is of no use in a CI log).
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]]; then
  for _kev_sym in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer-16 || true)" \
                  "$(command -v llvm-symbolizer || true)"; do
    if [[ -n "$_kev_sym" && -x "$_kev_sym" ]]; then
      export ASAN_SYMBOLIZER_PATH=$_kev_sym
      break
    fi
  done
  unset _kev_sym
fi
