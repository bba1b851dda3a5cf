find_package(PkgConfig REQUIRED)
pkg_check_modules(HELPER_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
tq_add_gtest(helper_tests
  SOURCES test_Meters.cpp test_TqService.cpp test_TakeWriter.cpp test_HelperFiles.cpp test_HelperApp.cpp
  LIBS helper PkgConfig::HELPER_EBUR128)
