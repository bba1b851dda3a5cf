# The match engine, the detail filter design and the correction targets. Oracles in
# match_engine_oracle.py run under /usr/bin/python3 (numpy and scipy, float64).
tq_add_gtest(match_engine_tests
  SOURCES test_MatchEngine.cpp test_MatchEngineFilters.cpp test_PartitionedConvolution.cpp test_DetailFilter.cpp test_CorrectionTargets.cpp
  LIBS receiver)

# Replaces the global allocation functions, so it is an executable of its own.
tq_add_gtest(match_engine_realtime_tests
  SOURCES test_MatchEngineAllocation.cpp
  LIBS receiver)

# Loudness after every loudness-changing stage, measured by libebur128.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
tq_add_gtest(loudness_compensation_tests
  SOURCES test_LoudnessCompensation.cpp
  LIBS receiver shared PkgConfig::EBUR128)
