# Hybrid v3 network: layers, DConv blocks and levels against the PyTorch reference
# (htv3_reference.py) on a generated model file, and whole segments and the driver (slow).
if(TARGET separator AND TARGET tq_modelgen)
  tq_add_gtest(test_htv3_network
    SOURCES test_htv3_layers.cpp test_htv3_levels.cpp
    LIBS separator tq_modelgen)
endif()
