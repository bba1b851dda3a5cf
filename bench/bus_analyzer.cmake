# Per-block cost of the bus analyzer against libebur128 measuring the same signal in
# the same run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EBUR128_BENCH REQUIRED IMPORTED_TARGET libebur128)
add_executable(bus_analyzer_bench BusAnalyzerBench.cpp)
target_link_libraries(bus_analyzer_bench PRIVATE shared PkgConfig::EBUR128_BENCH benchmark::benchmark)
tq_warnings(bus_analyzer_bench)
