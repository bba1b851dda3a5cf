# Hybrid transformer network: levels, DConv and the cross-domain transformer against the
# PyTorch reference (ht_reference.py) on generated model files, and whole segments (slow).
tq_add_gtest(test_ht_network
  SOURCES test_ht_levels.cpp test_ht_transformer.cpp
  LIBS separator tq_modelgen)
tq_add_gtest(test_ht_segment SOURCES test_ht_segment.cpp LIBS separator tq_modelgen LABELS slow)
