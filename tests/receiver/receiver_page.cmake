# The receiver page's functions headless, and the page files as the receiver serves them.
tq_add_gtest(receiver_page_tests
  SOURCES test_ReceiverPage.cpp ReceiverTestSupport.cpp
  LIBS receiver webui)
