# Chunked inference and the segment-parallel driver, run over stub segment functions. The code
# under test is header-only, so the tests need Eigen but not the separator library.
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
tq_add_gtest(test_chunked
  SOURCES test_chunked_inference.cpp test_chunked_driver.cpp
  LIBS Eigen3::Eigen Threads::Threads)
target_include_directories(test_chunked PRIVATE ${PROJECT_SOURCE_DIR})
