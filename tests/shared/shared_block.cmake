tq_add_gtest(shared_block_tests
  SOURCES test_SharedBlock.cpp test_MeasurementRecords.cpp test_SessionRate.cpp
  LIBS shared platform)
