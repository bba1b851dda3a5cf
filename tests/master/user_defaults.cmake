tq_add_gtest(user_defaults_tests SOURCES test_UserDefaults.cpp LIBS master)
