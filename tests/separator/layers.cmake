# Separation layers and STFT against the Python oracle (layers_oracle.py, PyTorch in float64).
tq_add_gtest(test_layers SOURCES test_layers_conv.cpp test_layers_norm.cpp LIBS separator)
tq_add_gtest(test_stft SOURCES test_stft.cpp LIBS separator)
