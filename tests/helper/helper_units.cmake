tq_add_gtest(helper_tests
  SOURCES test_TqService.cpp test_TakeWriter.cpp test_HelperFiles.cpp test_HelperApp.cpp
  LIBS helper)
