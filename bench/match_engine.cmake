# Per-block cost of a receiver's correction chain, and of 24 receivers on one core,
# against juce::dsp::Convolution running the same detail filter in the same run.
add_executable(match_engine_bench MatchEngineBench.cpp)
target_link_libraries(match_engine_bench PRIVATE receiver benchmark::benchmark)
tq_warnings(match_engine_bench)
