# Signals sent to the running program, and the storm of interrupted complete runs
# (GRIDBLEND_STORM_RUNS=<n> in the environment for a longer storm, GRIDBLEND_STORM_SEED to
# replay one).
add_gridblend_test(signals_e2e_test SOURCES signals_e2e_test.cpp LIBS gridblend_testsupport
  NEEDS_PROGRAM gridblend)
