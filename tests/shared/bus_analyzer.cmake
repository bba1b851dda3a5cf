# Bus analyzer tests. libebur128 is the independent loudness oracle; numpy (Debian's
# /usr/bin/python3) the spectral one. The real-time test replaces the global
# allocation functions, so it is an executable of its own.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)

tq_add_gtest(test_BusAnalyzer
  SOURCES test_BusAnalyzerLoudness.cpp test_BusAnalyzerSpectra.cpp
  LIBS shared PkgConfig::EBUR128)

tq_add_gtest(test_BusAnalyzerRealtime
  SOURCES test_BusAnalyzerRealtime.cpp
  LIBS shared)
