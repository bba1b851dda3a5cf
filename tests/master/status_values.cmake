# Value conversions of the master page's status object, EQ curves and update check.
tq_add_gtest(status_values_tests SOURCES test_StatusValues.cpp test_TutorialPrefs.cpp LIBS master)
