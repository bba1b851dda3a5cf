# The master page's native functions, driven headless through the page's function table.
tq_add_gtest(match_functions_tests
  SOURCES
    MasterShellSupport.cpp
    test_MatchFunctions.cpp
    test_LibraryFunctions.cpp
    test_MasterStatus.cpp
    test_FrameFunctions.cpp
  LIBS master)

# The update check against a local HTTPS server (Python's TLS server, an openssl certificate).
tq_add_gtest(update_check_tests SOURCES test_UpdateCheck.cpp LIBS master)
