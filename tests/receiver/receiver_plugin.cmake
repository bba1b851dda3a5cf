# The receiver processor and its parts: stem names, the slot client, the saved state.
tq_add_gtest(receiver_plugin_tests
  SOURCES test_StemNames.cpp test_SlotClient.cpp test_ReceiverProcessor.cpp test_ReceiverState.cpp ReceiverTestSupport.cpp
  LIBS receiver)
