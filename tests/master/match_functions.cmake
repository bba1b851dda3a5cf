# The master page's native functions, driven headless through the page's function table.
tq_add_gtest(match_functions_tests
  SOURCES
    MasterShellSupport.cpp
    test_MatchFunctions.cpp
    test_LibraryFunctions.cpp
    test_MasterStatus.cpp
  LIBS master)
