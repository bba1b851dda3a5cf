# The session host's parsing and mixing, without plug-ins.
tq_add_gtest(session_host_tests SOURCES test_Session.cpp LIBS host_session)
