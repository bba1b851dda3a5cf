# The layouts the plug-ins take and the rule that finds a mono track on two pins.
tq_add_gtest(channel_layouts_tests
  SOURCES test_ChannelLayouts.cpp
  LIBS shared)
