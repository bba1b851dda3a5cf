# Hybrid v3 network: layers, DConv blocks and levels against the PyTorch reference
# (htv3_reference.py) on a generated model file, and whole segments and the driver (slow).
tq_add_gtest(test_htv3_network SOURCES test_htv3_layers.cpp LIBS separator tq_modelgen)
# Slow: the levels run at the sizes of a real segment on both sides (the deep levels only
# exist at those sizes), and whole segments run the full network.
tq_add_gtest(test_htv3_levels SOURCES test_htv3_levels.cpp LIBS separator tq_modelgen LABELS slow)
tq_add_gtest(test_htv3_segment SOURCES test_htv3_segment.cpp LIBS separator tq_modelgen LABELS slow)
