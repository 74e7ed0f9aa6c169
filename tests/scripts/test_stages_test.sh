#!/usr/bin/env bash
# scripts/test's stages, on stand-ins for install-deps, build and sandbox
# that only note what they were asked to do: a failing stage must not stop
# the others, a failed build skips only its own tests, and the end must name
# every failed stage and exit non-zero. Usage: test_stages_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  echo "--- scripts/test said:"
  cat "$work/out"
  exit 1
}

# A tree with the real scripts/test and stand-ins that fail where FAIL_AT
# (a word in the command they were given) says.
mkdir -p "$work/tree/scripts"
cp "$source_dir/scripts/test" "$work/tree/scripts/test"
for stand_in in install-deps build sandbox; do
  cat >"$work/tree/scripts/$stand_in" <<'EOF'
#!/usr/bin/env bash
echo "$(basename "$0") $*" >>"$(dirname "$0")/../calls"
case " $* " in *" ${FAIL_AT:-none} "*) echo "failing on purpose"; exit 3 ;; esac
EOF
  chmod +x "$work/tree/scripts/$stand_in"
done
# The sandbox stand-in, asked to run tests that should fail, fails one the
# way ctest does: a result line, the test's output, and its name in the list
# of failed tests.
cat >>"$work/tree/scripts/sandbox" <<'EOF'
if [ "$1" = ctest ] && [ "$3" = "${FAIL_TESTS_IN:-none}" ]; then
  mkdir -p "$3/Testing/Temporary"
  echo "7:Fake.Failing" >"$3/Testing/Temporary/LastTestsFailed.log"
  echo "      Start  7: Fake.Failing"
  echo " 1/2 Test  #7: Fake.Failing .....***Failed    0.1 sec"
  echo "the reason it failed"
  echo "      Start  8: Fake.Passing"
  echo " 2/2 Test  #8: Fake.Passing .....   Passed    0.1 sec"
  exit 8
fi
EOF
# The layer check takes no words: FAIL_AT=layers fails it.
cat >"$work/tree/scripts/check-layers" <<'EOF'
#!/usr/bin/env bash
echo "check-layers $*" >>"$(dirname "$0")/../calls"
[ "${FAIL_AT:-none}" != layers ] || { echo "failing on purpose"; exit 3; }
EOF
chmod +x "$work/tree/scripts/check-layers"

# run FAIL_AT: runs scripts/test in the tree; its exit code in $code.
run() {
  rm -f "$work/tree/calls"
  code=0
  FAIL_AT=$1 bash "$work/tree/scripts/test" >"$work/out" 2>&1 || code=$?
}

# Everything passes: nine stages, exit 0.
run none
[ "$code" -eq 0 ] || fail "exit code $code with every stage passing"
grep -q "== alle 9 Stufen bestanden" "$work/out" || fail "no closing line"
[ "$(grep -c ': bestanden in ' "$work/out")" -eq 9 ] || fail "not every stage said it passed with its time"
# The main tests and the soak tests split build/'s tests by the soak label,
# the soak tests after the others, so each test runs once.
main_tests=$(grep -n "^sandbox ctest --test-dir build .*-LE soak" "$work/tree/calls" | cut -d: -f1)
soak_tests=$(grep -n "^sandbox ctest --test-dir build .*-L soak" "$work/tree/calls" | cut -d: -f1)
[ -n "$main_tests" ] && [ -n "$soak_tests" ] || fail "build/'s tests not split by the soak label"
[ "$soak_tests" -gt "$main_tests" ] || fail "the soak tests ran before the others"
[ "$(grep -c "^sandbox ctest --test-dir build " "$work/tree/calls")" -eq 2 ] || fail "build/'s tests ran more than twice"
[ "$(sed -n 2p "$work/tree/calls")" = "check-layers " ] || fail "the layer check is not the first check"
# The sanitizer build starts beside the main tests, the fuzz build beside the
# sanitizer tests; each still reports as a stage of its own.
started=$(grep -n "Sanitizer-Build beginnt neben" "$work/out" | cut -d: -f1)
main_done=$(grep -n "Haupttests: bestanden" "$work/out" | cut -d: -f1)
[ -n "$started" ] && [ "$started" -lt "$main_done" ] || fail "the sanitizer build did not start beside the main tests"
started=$(grep -n "Fuzz-Build beginnt neben" "$work/out" | cut -d: -f1)
asan_done=$(grep -n "Sanitizer-Tests: bestanden" "$work/out" | cut -d: -f1)
[ -n "$started" ] && [ "$started" -lt "$asan_done" ] || fail "the fuzz build did not start beside the sanitizer tests"

# The layer check fails: everything else still runs, the end names it.
run layers
[ "$code" -eq 1 ] || fail "exit code $code after a failing layer check"
grep -q "build-fuzz" "$work/tree/calls" || fail "the fuzz tests did not run after a failing layer check"
sed -n '/FEHLGESCHLAGENE Stufen/,$p' "$work/out" | grep -q -- "- Schichten" || fail "the end does not name the layer check"

# The main tests fail: the sanitizer and fuzz stages still run, and the end
# names the failed stage.
run build
[ "$code" -eq 1 ] || fail "exit code $code after failing main tests"
grep -q "build-asan" "$work/tree/calls" || fail "the sanitizer tests did not run after failing main tests"
grep -q "build-fuzz" "$work/tree/calls" || fail "the fuzz tests did not run after failing main tests"
grep -q "Haupttests: FEHLGESCHLAGEN (Exit-Code 3) nach" "$work/out" || fail "the failing stage did not say so"
sed -n '/FEHLGESCHLAGENE Stufen/,$p' "$work/out" | grep -q -- "- Haupttests" || fail "the end does not name the main tests"
sed -n '/FEHLGESCHLAGENE Stufen/,$p' "$work/out" | grep -q -- "- Sanitizer" && fail "the end names a stage that passed"

# The sanitizer build fails: its tests are skipped and named, the fuzz
# stages run.
run asan
[ "$code" -eq 1 ] || fail "exit code $code after a failing sanitizer build"
grep -q "Sanitizer-Tests: nicht gelaufen, der Sanitizer-Build ist fehlgeschlagen" "$work/out" || fail "skipped tests not named"
grep -q "build-fuzz" "$work/tree/calls" || fail "the fuzz tests did not run after a failing sanitizer build"
for stage in "Sanitizer-Build" "Sanitizer-Tests"; do
  sed -n '/FEHLGESCHLAGENE Stufen/,$p' "$work/out" | grep -q -- "- $stage" || fail "the end does not name $stage"
done
# A test fails in the main tests: the end shows its name and its output
# again, and nothing of the tests that passed.
FAIL_TESTS_IN=build run none
[ "$code" -eq 1 ] || fail "exit code $code after a failing test"
closing=$(sed -n '/fehlgeschlagene Tests in build/,$p' "$work/out")
grep -q -- "-- Fake.Failing" <<<"$closing" || fail "the end does not name the failed test"
grep -q "the reason it failed" <<<"$closing" || fail "the end does not show the failed test's output"
grep -q "Fake.Passing" <<<"$closing" && fail "the end shows a test that passed"

echo "OK: every stage runs, failures are named at the end, the exit code says so"
