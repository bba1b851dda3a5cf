# Largest convolution layers of the hybrid transformer network at their real shapes,
# against a large single-threaded OpenBLAS sgemm measured in the same run.
add_executable(layers_bench LayersBench.cpp)
target_link_libraries(layers_bench PRIVATE separator benchmark::benchmark)
tq_warnings(layers_bench)
